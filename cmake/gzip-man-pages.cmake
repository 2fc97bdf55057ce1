# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged files: Debian wants
# manual pages and each package's changelog compressed with gzip -9n, while
# `cmake --install` keeps them plain. CPACK_TEMPORARY_DIRECTORY is the staging folder (one subfolder a
# component when the packages are split).
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*.[1-9]")
list(FILTER pages INCLUDE REGEX "/share/man/man[1-9]/[^/]+$")
file(GLOB_RECURSE changelogs "${CPACK_TEMPORARY_DIRECTORY}/*changelog")
list(FILTER changelogs INCLUDE REGEX "/share/doc/[^/]+/changelog$")
list(APPEND pages ${changelogs})
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed: ${rc}")
  endif()
endforeach()
