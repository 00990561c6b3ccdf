# SPDX-License-Identifier: MIT
# Cross-builds 64-bit Windows console programs with Debian's mingw-w64
# (package g++-mingw-w64-x86-64-posix); CTest runs them under Wine's 64-bit
# half (package wine64).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
# Libraries and headers come from the cross root alone, never the host's.
# Packages are looked for there first and then where the build names them
# (CMAKE_PREFIX_PATH, <Package>_ROOT), as a Windows install of Brellind is
# found: a package's own files name its libraries by their full paths.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Static, so that each .exe imports only system DLLs and runs anywhere.
# Set here: a linker flag given on the command line is dropped.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
