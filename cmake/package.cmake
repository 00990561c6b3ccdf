# SPDX-License-Identifier: MIT
# The Debian packages, one for each component of the install:
#  - libbrellind1 (Runtime): the shared library, libbrellind.so.1 and the
#    file it names, with the shlibs file and the ldconfig trigger that Debian
#    asks of a shared library's package;
#  - libbrellind-dev (Development): the headers, the .so link, the static
#    library, the CMake package and both pkg-config files.
# Each has Debian's copyright file and changelog in /usr/share/doc/<package>.
# Their libdir is Debian's multiarch one only when the build was configured
# with CMAKE_INSTALL_PREFIX=/usr, as the package preset is:
# cmake --workflow --preset package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brellind)
set(CPACK_PACKAGE_VENDOR "The Brellind developers")
# The upstream project, in the copyright file. The host is .invalid: the
# project has no mailbox of its own to give.
set(brellind_upstream_contact "The Brellind developers <developers@brellind.invalid>")
# Who made the packages, in their Maintainer field and changelog: whoever
# builds them for others names themselves. Unset, the packages say they
# are the project's own build, made with its rules as they stand.
set(BRELLIND_PACKAGE_MAINTAINER "${brellind_upstream_contact}" CACHE STRING
    "The Debian packages' maintainer, as \"Name <address>\"")
# One name and one address, as Debian's Maintainer field takes them; a line
# break would end the control field and begin another.
if(NOT BRELLIND_PACKAGE_MAINTAINER MATCHES "^[^<>@\n]+ <[^<>@ \n]+@[^<>@ \n]+>$")
  message(FATAL_ERROR "BRELLIND_PACKAGE_MAINTAINER must be one name and one address, "
                      "as \"Name <address>\", not \"${BRELLIND_PACKAGE_MAINTAINER}\"")
endif()
set(CPACK_PACKAGE_CONTACT "${BRELLIND_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BRELLIND_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE brellind)
# The shared library without its symbol table (the static one keeps it:
# CMake never strips an archive).
set(CPACK_STRIP_FILES ON)
# Control files 0644 and scripts 0755, as dpkg-deb and lintian want them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(debian_dir ${CMAKE_BINARY_DIR}/debian)
set(version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libbrellind1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "minimal embeddable HTTP/1.1 server for C++ (shared library)\n"
    "Brellind is a base class to derive from: override onRequest, start it on an\n"
    "IPv4 address and a port, and every connection is served on a thread of its\n"
    "own. This package holds the shared library, which programs built against\n"
    "libbrellind-dev's shared target or brellind.pc need to run.")
string(JOIN "" CPACK_DEBIAN_RUNTIME_DESCRIPTION ${CPACK_DEBIAN_RUNTIME_DESCRIPTION})
# Programs linked against libbrellind.so.1 depend on libbrellind1 of this
# version or later (dpkg-shlibdeps reads this file); ldconfig runs once at
# the end of an install or removal, through dpkg's trigger. CPack would call
# ldconfig from maintainer scripts instead, which it writes only when it
# runs dpkg-shlibdeps itself (or makes the shlibs file): so both are done
# here, and the Depends are read off the built library when cpack runs
# (package_depends.cmake).
file(WRITE ${debian_dir}/libbrellind1/shlibs
     "libbrellind ${PROJECT_VERSION_MAJOR} libbrellind1 (>= ${PROJECT_VERSION})\n")
file(WRITE ${debian_dir}/libbrellind1/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${debian_dir}/libbrellind1/shlibs ${debian_dir}/libbrellind1/triggers)
file(GENERATE OUTPUT ${debian_dir}/project_config.cmake CONTENT
     "set(brellind_shared_library \"$<TARGET_FILE:brellind_shared>\")
set(brellind_debian_dir \"${debian_dir}\")
include(\"${CMAKE_CURRENT_LIST_DIR}/package_depends.cmake\")\n")
set(CPACK_PROJECT_CONFIG_FILE ${debian_dir}/project_config.cmake)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libbrellind-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "minimal embeddable HTTP/1.1 server for C++ (development files)\n"
    "Brellind is a base class to derive from: override onRequest, start it on an\n"
    "IPv4 address and a port, and every connection is served on a thread of its\n"
    "own. This package holds the headers, the static library, the link to the\n"
    "shared one, a CMake package (find_package(Brellind)) and brellind.pc and\n"
    "brellind-static.pc for pkg-config.")
string(JOIN "" CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION ${CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION})
# The .so link needs the library of this very build. dpkg-shlibdeps finds
# nothing to read in a static library: its users' programs link it with the
# C++ standard library it was built against and with glibc's development
# files (-pthread, the symbol versions it needs), so those and a compiler
# are what it depends on; the builder's own versions, asked of dpkg.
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
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libbrellind1 (= ${version}), ${libstdcxx_dev}, ${libc_dev}, g++ | c++-compiler")
# The tools of the two ways in, find_package and pkg-config.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_RECOMMENDS "cmake, pkgconf | pkg-config")

# Debian's copyright file, in its machine-readable format, from LICENSE: its
# copyright line and its text.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.+)$")
  message(FATAL_ERROR "LICENSE has no copyright line followed by the licence's text")
endif()
set(holders ${CMAKE_MATCH_1})
string(STRIP "${CMAKE_MATCH_2}" license_text)
string(REGEX REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " license_text " ${license_text}")
file(WRITE ${debian_dir}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: Brellind\n"
     "Upstream-Contact: ${brellind_upstream_contact}\n"
     "\n"
     "Files: *\n"
     "Copyright: Copyright (c) ${holders}\n"
     "License: MIT\n"
     "${license_text}\n")
# The changelog, compressed as Debian does: gzip -9n, without the file's
# name or time, so that the same sources make the same package.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${debian_dir}/changelog.Debian @ONLY)
find_program(BRELLIND_GZIP gzip REQUIRED)
execute_process(COMMAND ${BRELLIND_GZIP} -9n -c ${debian_dir}/changelog.Debian
                OUTPUT_FILE ${debian_dir}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
# In the packages only: a full install leaves them out (EXCLUDE_FROM_ALL),
# CPack's install of each component puts them in.
foreach(package_component libbrellind1:Runtime libbrellind-dev:Development)
  string(REPLACE ":" ";" package_component ${package_component})
  list(GET package_component 0 package)
  list(GET package_component 1 component)
  install(FILES ${debian_dir}/copyright ${debian_dir}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component}
          EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
