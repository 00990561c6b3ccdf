#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds both fuzz targets with Clang and runs each for SECONDS (default 60)
# on its seed corpus. What a run finds new goes to a scratch folder, so the
# committed seeds stay as they are; a crashing input is kept as
# build/fuzz/crash-*, and belongs in a test case once understood.
# Usage: fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for target in request_line request_intake; do
  corpus=fuzz/corpus/$target
  mkdir -p "$scratch/$target"
  echo "=== ${target}_fuzz for ${seconds}s on $corpus"
  if ! "build/fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len=4200 \
      -artifact_prefix=build/fuzz/ -print_final_stats=1 "$scratch/$target" "$corpus" 2>&1 | tail -n 12; then
    status=1
  fi
done
exit "$status"
