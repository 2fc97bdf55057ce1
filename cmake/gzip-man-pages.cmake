# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged files: Debian wants
# manual pages compressed with gzip -9n, while `cmake --install` keeps them
# plain. CPACK_TEMPORARY_DIRECTORY is the staging folder.
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/man[1-9]/*.[1-9]")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed: ${rc}")
  endif()
endforeach()
