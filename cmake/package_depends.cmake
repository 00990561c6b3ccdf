# SPDX-License-Identifier: MIT
# Read by cpack (CPACK_PROJECT_CONFIG_FILE), once the library is built:
# libbrellind1's Depends, as dpkg-shlibdeps reads them off the shared
# library (the C and C++ runtime libraries and the versions its symbols
# need). dpkg-shlibdeps (Debian's dpkg-dev) wants a debian/control to
# stand in; an empty one does.
file(MAKE_DIRECTORY ${brellind_debian_dir}/shlibdeps/debian)
file(TOUCH ${brellind_debian_dir}/shlibdeps/debian/control)
execute_process(COMMAND dpkg-shlibdeps -O -e${brellind_shared_library}
                WORKING_DIRECTORY ${brellind_debian_dir}/shlibdeps
                OUTPUT_VARIABLE depends ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT depends MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps could not read ${brellind_shared_library}: ${errors}")
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
