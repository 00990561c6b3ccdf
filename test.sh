#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test, on both platforms of the tree:
#  1. Linux: debug, warnings as errors, address and undefined-behaviour
#     sanitizers, the stress label included (cmake --workflow --preset test);
#  2. Linux again under the thread sanitizer (cmake --workflow --preset tsan),
#     and with Clang's source-based coverage (--preset coverage), whose
#     table for server/ is printed at the end (tests/coverage_report.sh);
#  3. 32-bit Windows: cross-built with mingw-w64, every test under Wine
#     (cmake --workflow --preset windows-x86);
#  4. 64-bit Windows the same way, under Wine's 64-bit half
#     (cmake --workflow --preset windows-x64). Under Wine a test that timed
#     out (Wine now and then leaves a process hung), or whose process Wine
#     killed or crashed after all its tests had passed, is run once more, alone, by
#     tests/support/timeout_retry.sh; one that failed otherwise never is,
#     and more than one retry in the whole run fails it;
#  5. both fuzz targets, built with Clang, for FUZZ_SECONDS each (60 by
#     default) on their seed corpora (fuzz/run.sh).
# Any sanitizer report fails its test. Where mingw-w64, Wine or Clang is
# missing, that part is skipped with a message, except in CI, where that
# fails.
set -uo pipefail
cd "$(dirname "$0")"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log=$work/all.log         # every preset's output
retries=$work/retries     # the tests retried under Wine, and their first runs
status=0

run() {  # preset, "retry timeouts" for the Wine presets
  echo "=== cmake --workflow --preset $1"
  : >"$work/preset.log"
  cmake --workflow --preset "$1" 2>&1 | tee -a "$log" "$work/preset.log"
  [ "${PIPESTATUS[0]}" = 0 ] && return
  if [ "${2:-}" = "retry timeouts" ]; then
    tests/support/timeout_retry.sh rerun "$1" "$work/preset.log" "$retries" 2>&1 | tee -a "$log"
    [ "${PIPESTATUS[0]}" = 0 ] && return
  fi
  status=1
}

missing() {  # what is missing
  echo "SKIPPED: $1"
  [ -z "${CI:-}" ] || status=1
}

run test
run tsan
if command -v clang++ >/dev/null; then
  rm -rf build/coverage/profiles  # each test process leaves one; only this run's count
  run coverage
else
  missing "the coverage build needs clang, libclang-rt-14-dev and llvm-14"
fi
if command -v i686-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
  run windows-x86 "retry timeouts"
else
  missing "the Windows build needs g++-mingw-w64-i686-posix, wine and wine32:i386"
fi
# Debian's wine64 keeps its loader off the PATH, in /usr/lib/wine.
if command -v x86_64-w64-mingw32-g++-posix >/dev/null &&
   { command -v wine64 >/dev/null || [ -x /usr/lib/wine/wine64 ]; }; then
  run windows-x64 "retry timeouts"
else
  missing "the 64-bit Windows build needs g++-mingw-w64-x86-64-posix and wine64"
fi
if command -v clang++ >/dev/null; then
  echo "=== fuzz/run.sh ${FUZZ_SECONDS:-60}"
  fuzz/run.sh "${FUZZ_SECONDS:-60}" || status=1
else
  missing "the fuzz targets need clang and libclang-rt-14-dev"
fi

if [ -d build/coverage/profiles ]; then
  tests/coverage_report.sh build/coverage 2>&1 | grep -v 'functions have mismatched data' ||
    missing "the coverage report needs llvm-14"
fi

# Every test retried, with its first run's output.
tests/support/timeout_retry.sh report "$retries" || status=1
# Every failed run, a retried test's first included.
if grep -qE 'Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)' "$log"; then
  echo "failed runs:"
  grep -E 'Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)' "$log" | sed -E 's/ \.{3,}/ /'
fi
# One line for every build, from ctest's own summaries (a rerun's are
# indented); a test that passed on its retry after a timeout counts as
# passed.
passed=0 failed=0
while read -r _ _ _ failures _ _ _ _ total; do
  failed=$((failed + failures))
  passed=$((passed + total - failures))
done < <(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+$' "$log")
recovered=$(tests/support/timeout_retry.sh passed "$retries")
failed=$((failed - recovered))
passed=$((passed + recovered))
if [ "$recovered" = 0 ]; then
  echo "all builds: $passed passed, $failed failed"
else
  echo "all builds: $passed passed, $failed failed ($recovered of the passed timed out first" \
       "and passed on its retry)"
fi
[ "$failed" = 0 ] || status=1
exit "$status"
