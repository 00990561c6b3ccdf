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

# toolchain file, its compiler
toolchains="
mingw-w64-i686.cmake   i686-w64-mingw32-g++-posix
mingw-w64-x86_64.cmake x86_64-w64-mingw32-g++-posix"
# what is configured (the example with add_subdirectory, or the library
# alone, as the install preset builds it), BUILD_SHARED_LIBS, the outcome
cases="
library      ON  refused
subdirectory ON  refused
library      OFF configured
subdirectory OFF configured"

checked=0
while read -r toolchain compiler; do
  [ -n "$toolchain" ] || continue
  if ! command -v "$compiler" >/dev/null; then
    # CI installs both cross compilers (.ci/run).
    [ -n "${CI:-}" ] && fail "no $compiler"
    echo "SKIPPED: $toolchain: no $compiler"
    continue
  fi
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
    checked=$((checked + 1))
    if [ "$outcome" = refused ]; then
      if [ "$code" = 0 ]; then fail "$name: configured"
      elif ! tr -s ' \n' ' ' <"$build.log" | grep -qF "$message"; then
        fail "$name: failed without the message: $(cat "$build.log")"
      else echo "ok: $name: refused"; fi
    elif [ "$code" != 0 ]; then fail "$name: did not configure: $(cat "$build.log")"
    elif grep -q '^BRELLIND_WINE' "$build/CMakeCache.txt"; then fail "$name: looked for Wine"
    else echo "ok: $name: configured"; fi
  done <<<"$cases"
done <<<"$toolchains"

[ "$failures" = 0 ] && [ "$checked" = 0 ] && { echo "SKIPPED: no mingw-w64 compiler"; exit 77; }
[ "$failures" = 0 ] && echo "all Windows DLL checks passed"
exit $((failures > 0))
