#!/usr/bin/env bash
# Builds and runs every test, on both platforms of the tree:
#  1. Linux: debug, warnings as errors, address and undefined-behaviour
#     sanitizers (cmake --workflow --preset test);
#  2. 32-bit Windows: cross-built with mingw-w64, every test under Wine
#     (cmake --workflow --preset windows-x86).
# Where mingw-w64 or Wine is missing the Windows half is skipped with a
# message, except in CI, where that fails.
set -uo pipefail
cd "$(dirname "$0")"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0

run() {  # preset
  echo "=== cmake --workflow --preset $1"
  cmake --workflow --preset "$1" 2>&1 | tee -a "$log"
  [ "${PIPESTATUS[0]}" = 0 ] || status=1
}

run test
if command -v i686-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
  run windows-x86
else
  echo "SKIPPED: the Windows build needs g++-mingw-w64-i686-posix, wine and wine32:i386"
  [ -z "${CI:-}" ] || status=1
fi

# One line for both builds, from ctest's own summaries.
passed=0 failed=0
while read -r _ _ _ failures _ _ _ _ total; do
  failed=$((failed + failures))
  passed=$((passed + total - failures))
done < <(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+$' "$log")
echo "all builds: $passed passed, $failed failed"
[ "$failed" = 0 ] || status=1
exit "$status"
