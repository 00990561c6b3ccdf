# SPDX-License-Identifier: MIT
# The Debian development package, libbrellind-dev: the headers, the static
# library, the CMake package and brellind.pc, the install's Development
# component alone. Its libdir is Debian's multiarch one only when the build
# was configured with CMAKE_INSTALL_PREFIX=/usr, as the package preset is:
# cmake --workflow --preset package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libbrellind-dev)
set(CPACK_PACKAGE_VENDOR "Brellind maintainers")
set(CPACK_PACKAGE_CONTACT "Brellind maintainers <maintainers@users.noreply.c-seed-c4330767.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "minimal embeddable HTTP/1.1 server for C++ (development files)")
set(CPACK_PACKAGE_DESCRIPTION
    "Brellind is a base class to derive from: override onRequest, start it on an\n"
    "IPv4 address and a port, and every connection is served on a thread of its\n"
    "own. This package holds the headers, the static library, a CMake package\n"
    "(find_package(Brellind)) and brellind.pc for pkg-config.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Brellind;Development;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)

# dpkg-shlibdeps finds nothing to read in a static library. Its users'
# programs link it with the C++ standard library it was built against and
# with glibc's development files (-pthread, the symbol versions it needs),
# so those and a compiler are what it depends on; the builder's own
# versions, asked of dpkg.
set(libstdcxx_dev libstdc++-dev)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
                OUTPUT_VARIABLE libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
cmake_path(NORMAL_PATH libstdcxx)
execute_process(COMMAND dpkg-query -S ${libstdcxx} OUTPUT_VARIABLE owner ERROR_QUIET)
if(owner MATCHES "^(libstdc\\+\\+-[0-9]+-dev)[:,]")
  set(libstdcxx_dev ${CMAKE_MATCH_1})
endif()
set(libc_dev libc6-dev)
execute_process(COMMAND dpkg-query -W -f=\${source:Upstream-Version}\\n libc6-dev
                OUTPUT_VARIABLE libc_version ERROR_QUIET)
if(libc_version MATCHES "^([0-9.]+)")
  set(libc_dev "libc6-dev (>= ${CMAKE_MATCH_1})")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${libstdcxx_dev}, ${libc_dev}, g++ | c++-compiler")
# The tools of the two ways in, find_package and pkg-config.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cmake, pkgconf | pkg-config")

include(CPack)
