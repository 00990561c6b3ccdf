#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints line and branch coverage of server/, file by file, from a build
# with BRELLIND_COVERAGE whose tests have run (cmake --workflow --preset
# coverage): merges the profiles the test processes wrote and reports on
# every program of the build that ran them.
#
# Usage: tests/coverage_report.sh BUILD_FOLDER
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: tests/coverage_report.sh BUILD_FOLDER}

tool() {  # name: the versioned LLVM tool that matches Debian's clang, or the plain one
  command -v "$1-14" || command -v "$1" || { echo "coverage: $1 is missing (Debian: llvm-14)" >&2; exit 1; }
}
profdata=$(tool llvm-profdata)
cov=$(tool llvm-cov)

shopt -s nullglob
profiles=("$build"/profiles/*.profraw)
[ "${#profiles[@]}" -gt 0 ] || { echo "coverage: no profiles under $build/profiles" >&2; exit 1; }
"$profdata" merge -sparse "${profiles[@]}" -o "$build/coverage.profdata"

objects=()
while IFS= read -r program; do
  if [ "${#objects[@]}" -eq 0 ]; then objects+=("$program"); else objects+=(-object "$program"); fi
done < <(find "$build/tests" "$build/test_app" -maxdepth 1 -type f -perm -u+x | sort)

echo "=== coverage of server/ (lines and branches reached by the tests)"
"$cov" report -instr-profile="$build/coverage.profdata" "${objects[@]}" \
  -show-region-summary=false -show-instantiation-summary=false \
  "$PWD/server"
