# Runs the cross-built Windows programs under Wine, in a prefix of this
# build's own (never the home folder's): CTest and test discovery go through
# the wrapper as the CROSSCOMPILING_EMULATOR.
find_program(BRELLIND_WINE wine REQUIRED)
find_program(BRELLIND_WINESERVER wineserver REQUIRED)
find_program(BRELLIND_FLOCK flock REQUIRED)
set(BRELLIND_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
