#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Windows builds are static: with either mingw-w64 toolchain file,
# BUILD_SHARED_LIBS=ON must fail the configure with the message that says
# so, both for the library's own build and for a project that adds it with
# add_subdirectory; OFF must configure, so that the failure is the DLL's
# and not the toolchain's, and must not look for Wine, which only the
# tests need. Only configures.
# Usage: windows_dll_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$(realpath "$1")
message="a Windows DLL is unsupported; the Windows builds are static"
command -v cmake >/dev/null || { echo "SKIPPED: no cmake"; exit 77; }
source "$(dirname "$0")/support/scratch.sh"

# what is configured (the example with add_subdirectory, or the library
# alone, as the install preset builds it), BUILD_SHARED_LIBS, the outcome
cases="
library      ON  refused
subdirectory ON  refused
library      OFF configured
subdirectory OFF configured"

source "$(dirname "$0")/support/mingw_toolchains.sh"

# Every case with one toolchain file.
# shellcheck disable=SC2317  # called through for_each_toolchain
check_toolchain() {
  local toolchain=$1 what shared outcome name build args code
  while read -r what shared outcome; do
    [ -n "$what" ] || continue
    name="$toolchain, $what, BUILD_SHARED_LIBS=$shared"
    build=$work/${toolchain%.cmake}-$what-$shared
    args=(-B "$build" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/$toolchain" -DBUILD_SHARED_LIBS="$shared")
    if [ "$what" = library ]; then
      args+=(-S "$source_dir" -DBRELLIND_BUILD_TESTS=OFF -DBRELLIND_BUILD_DEMO=OFF -DBRELLIND_BUILD_BENCH=OFF)
    else
      args+=(-S "$source_dir/examples/hello" -DBRELLIND_SOURCE="$source_dir")
    fi
    cmake "${args[@]}" >"$build.log" 2>&1
    code=$?
    if [ "$outcome" = refused ]; then
      if [ "$code" = 0 ]; then fail "$name: configured"
      elif ! tr -s ' \n' ' ' <"$build.log" | grep -qF "$message"; then
        fail "$name: failed without the message: $(cat "$build.log")"
      else echo "ok: $name: refused"; fi
    elif [ "$code" != 0 ]; then fail "$name: did not configure: $(cat "$build.log")"
    elif grep -q '^BRELLIND_WINE' "$build/CMakeCache.txt"; then fail "$name: looked for Wine"
    else echo "ok: $name: configured"; fi
  done <<<"$cases"
}
for_each_toolchain check_toolchain

[ "$failures" = 0 ] && [ "$toolchains_found" = 0 ] && { echo "SKIPPED: no mingw-w64 compiler"; exit 77; }
[ "$failures" = 0 ] && echo "all Windows DLL checks passed"
exit $((failures > 0))
