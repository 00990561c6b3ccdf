#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A Windows cross build never takes the host's own (Linux) package: the
# toolchain files let the package search reach the host's folders, and the
# installed package turns itself down for another system, so that
# find_package goes on and fails rather than linking Linux objects into a
# Windows program. Both toolchain files, the example's configure only.
# Usage: cross_package_test.sh SOURCE_DIR LINUX_PREFIX
set -uo pipefail
source_dir=$(realpath "$1") linux_prefix=$2
command -v cmake >/dev/null || { echo "SKIPPED: no cmake"; exit 77; }
source "$(dirname "$0")/support/scratch.sh"
source "$(dirname "$0")/support/mingw_toolchains.sh"

# shellcheck disable=SC2317  # called through for_each_toolchain
check_toolchain() {
  local toolchain=$1 build code
  build=$work/${toolchain%.cmake}
  cmake -S "$source_dir/examples/hello" -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/$toolchain" \
    -DCMAKE_PREFIX_PATH="$linux_prefix" >"$build.log" 2>&1
  code=$?
  if [ "$code" = 0 ]; then fail "$toolchain: took the Linux package"
  elif ! grep -q "(Linux)" "$build.log"; then
    fail "$toolchain: the Linux package was not the one turned down: $(cat "$build.log")"
  else echo "ok: $toolchain: the Linux package turned down"; fi
}
for_each_toolchain check_toolchain

[ "$failures" = 0 ] && [ "$toolchains_found" = 0 ] && { echo "SKIPPED: no mingw-w64 compiler"; exit 77; }
[ "$failures" = 0 ] && echo "all cross package checks passed"
exit $((failures > 0))
