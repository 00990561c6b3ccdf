# SPDX-License-Identifier: MIT
# For a test script that configures with the project's mingw-w64 toolchain
# files: for_each_toolchain FUNCTION calls FUNCTION TOOLCHAIN_FILE for each
# whose compiler is installed, and counts them in $toolchains_found. A
# missing compiler is skipped, but fails in CI, which installs both
# (.ci/run). Needs scratch.sh's fail.
toolchains_found=0
for_each_toolchain() {
  local toolchain compiler
  while read -r toolchain compiler; do
    [ -n "$toolchain" ] || continue
    if ! command -v "$compiler" >/dev/null; then
      [ -n "${CI:-}" ] && fail "no $compiler"
      echo "SKIPPED: $toolchain: no $compiler"
      continue
    fi
    toolchains_found=$((toolchains_found + 1))
    "$1" "$toolchain" </dev/null  # not the list, which this loop reads
  done <<'TOOLCHAINS'
mingw-w64-i686.cmake   i686-w64-mingw32-g++-posix
mingw-w64-x86_64.cmake x86_64-w64-mingw32-g++-posix
TOOLCHAINS
}
