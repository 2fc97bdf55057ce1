# Run by CPack (CPACK_POST_BUILD_SCRIPTS) on the finished Debian packages.
# CPack gives a package with a shared library in /usr/lib maintainer
# scripts that call ldconfig themselves; Debian wants libc's ldconfig
# trigger instead (the runtime package's control files carry it, from
# packaging/runtime/triggers). So each package holding that trigger is
# rebuilt without the postinst and postrm CPack wrote, after checking that
# they do nothing but run ldconfig.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "[.]deb$")
    continue()
  endif()
  set(root "${deb}.root")
  file(REMOVE_RECURSE "${root}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${root}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${deb} failed: ${rc}")
  endif()
  if(EXISTS "${root}/DEBIAN/triggers")
    foreach(script postinst postrm)
      if(NOT EXISTS "${root}/DEBIAN/${script}")
        continue()
      endif()
      file(STRINGS "${root}/DEBIAN/${script}" lines)
      list(FILTER lines EXCLUDE REGEX "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|fi|[ \t]*ldconfig|[ \t]*)$")
      if(lines)
        message(FATAL_ERROR "${deb}: ${script} does more than run ldconfig: ${lines}")
      endif()
      file(REMOVE "${root}/DEBIAN/${script}")
    endforeach()
    execute_process(COMMAND dpkg-deb --root-owner-group --build "${root}" "${deb}"
                    OUTPUT_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-deb --build ${deb} failed: ${rc}")
    endif()
  endif()
  file(REMOVE_RECURSE "${root}")
endforeach()
