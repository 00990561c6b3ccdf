# SPDX-License-Identifier: MIT
# Runs the cross-built Windows programs under Wine, in a prefix of this
# build's own (never the home folder's): CTest and test discovery go through
# the wrapper as the CROSSCOMPILING_EMULATOR.
#
# Each build names its prefix's architecture, and the runner makes a prefix
# of another one anew. 64-bit programs need Wine's 64-bit loader (Debian's
# wine64 keeps it in /usr/lib/wine, off the PATH; `wine` there is the 32-bit
# one) and a 64-bit prefix: one that a Wine without its 64-bit half made
# cannot run them. 32-bit programs get a 32-bit prefix even where the 64-bit
# half is installed (Wine would make a 64-bit one then): in a 64-bit prefix
# a 32-bit process has a third less room for threads under Wine (about 630
# connection threads instead of 950; 1,280 instead of 1,900 large address
# aware), and the build should not change with what else is installed.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  find_program(BRELLIND_WINE64 wine64 PATHS /usr/lib/wine /usr/lib64/wine REQUIRED)
  set(BRELLIND_WINE_LOADER ${BRELLIND_WINE64})
  set(BRELLIND_WINEARCH win64)
else()
  find_program(BRELLIND_WINE wine REQUIRED)
  set(BRELLIND_WINE_LOADER ${BRELLIND_WINE})
  set(BRELLIND_WINEARCH win32)
endif()
find_program(BRELLIND_WINESERVER wineserver REQUIRED)
find_program(BRELLIND_FLOCK flock REQUIRED)
set(BRELLIND_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
