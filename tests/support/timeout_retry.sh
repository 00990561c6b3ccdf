#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Wine now and then leaves a test process hung, which ctest ends at its
# time limit, and now and then its server kills a process whose tests have
# all passed while that process ends (it allows an ending process a second),
# or Wine itself crashes there on a loaded machine (SIGSEGV after the
# tests' summary).
# Such a test is run once more, alone; one that failed in any other way
# never is, so that a test that fails now and then cannot pass as a Wine
# fault. More than one retry in a whole run fails the run.
#
#   timeout_retry.sh rerun PRESET LOG RECORDS
#       After `ctest --preset PRESET` (its output in LOG), from the source
#       folder: reruns each test that timed out or was killed after passing,
#       once, and keeps its first run's output in the folder RECORDS, which
#       the whole run shares. 0 when every failure was such a one whose
#       rerun passed and the run has retried no more than one test.
#   timeout_retry.sh report RECORDS
#       Prints every retried test with its first run's output; 1 when more
#       than one test was retried or a rerun failed.
#   timeout_retry.sh passed RECORDS
#       How many tests passed on their rerun.
set -uo pipefail

max_retries=1

# The number of tests the run has retried so far.
retried() {  # records
  local count=0 record
  for record in "$1"/*.name; do
    [ -e "$record" ] && count=$((count + 1))
  done
  echo "$count"
}

# A test's output as ctest kept it in the build's LastTest.log.
first_output() {  # test log, test name
  awk -v name="$2" '
    /^[0-9]+\/[0-9]+ Test: / && substr($0, index($0, ": ") + 2) == name { found = 1; next }
    found && !inside && $0 == "Output:" { getline; inside = 1; next }
    inside && $0 == "<end of output>" { exit }
    inside { print }
  ' "$1"
}

rerun() {  # preset, log, records
  local preset=$1 log=$2 records=$3
  mkdir -p "$records"
  local summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+$' "$log" | tail -n 1)
  if [ -z "$summary" ]; then
    echo "timeout_retry: no test summary from preset $preset, nothing to retry"
    return 1
  fi
  local failures
  failures=$(echo "$summary" | sed -E 's/^[0-9]+% tests passed, ([0-9]+) .*/\1/')
  local project first_run
  project=$(sed -nE 's/^Test project (.+)$/\1/p' "$log" | tail -n 1)
  # Kept before the first rerun writes its own.
  first_run=$(mktemp)
  cp "$project/Testing/Temporary/LastTest.log" "$first_run" 2>/dev/null
  # ctest's closing list: "<tab>  12 - Suite.Name (Timeout)". A process
  # killed by a signal is a Wine fault only once its own output has said
  # that its tests passed, and none failed.
  local timeouts=() killed=() name
  mapfile -t timeouts < <(sed -nE 's/^[[:space:]]+[0-9]+ - (.+) \(Timeout\)$/\1/p' "$log")
  while IFS= read -r name; do
    local output
    output=$(first_output "$first_run" "$name")
    grep -q '^\[  PASSED  \] ' <<<"$output" && ! grep -q '^\[  FAILED  \] ' <<<"$output" &&
      killed+=("$name")
  done < <(sed -nE 's/^[[:space:]]+[0-9]+ - (.+) \((Subprocess killed|SEGFAULT)\)$/\1/p' "$log")
  local retry=("${timeouts[@]}" "${killed[@]}")
  local ok=0
  if [ "${#retry[@]}" != "$failures" ]; then
    echo "timeout_retry: $failures failed in preset $preset, ${#timeouts[@]} of them by a timeout" \
         "and ${#killed[@]} killed after passing; a test that failed otherwise is never retried"
    ok=1
  fi
  for name in "${retry[@]}"; do
    local record
    record=$(printf '%s/%03d' "$records" $(($(retried "$records") + 1)))
    echo "$preset $name" >"$record.name"
    first_output "$first_run" "$name" >"$record.first"
    echo "=== timed out or killed after passing, run once more: $name"
    # A parameterised test's name goes on with "  # GetParam() = " and
    # its bytes, which may hold an address: only the name before is matched.
    local pattern
    pattern=$(printf '%s' "${name%% *}" | sed 's/[][\\.*+?^$(){}|]/\\&/g')
    # Indented, so that the rerun's summary is not taken for the preset's.
    ctest --preset "$preset" -R "^$pattern( |\$)" 2>&1 | sed 's/^/    /'
    if [ "${PIPESTATUS[0]}" = 0 ]; then
      echo passed >"$record.result"
    else
      echo failed >"$record.result"
      ok=1
    fi
  done
  rm -f "$first_run"
  if [ "$(retried "$records")" -gt "$max_retries" ]; then
    echo "timeout_retry: $(retried "$records") tests retried in this run, more than $max_retries"
    ok=1
  fi
  return "$ok"
}

report() {  # records
  local records=$1 count
  count=$(retried "$records")
  [ "$count" -gt 0 ] || return 0
  local ok=0 record
  echo "retried after a timeout or a kill after passing, with the output of the first run:"
  for record in "$records"/*.name; do
    local base=${record%.name} result
    result=$(cat "$base.result" 2>/dev/null || echo "not run")
    echo "--- $(cat "$record"): $result on its rerun"
    sed 's/^/    /' "$base.first"
    [ "$result" = passed ] || ok=1
  done
  if [ "$count" -gt "$max_retries" ]; then
    echo "$count tests retried in this run: more than $max_retries fails it"
    ok=1
  fi
  return "$ok"
}

passed() {  # records
  local count=0 result
  for result in "$1"/*.result; do
    [ -e "$result" ] && [ "$(cat "$result")" = passed ] && count=$((count + 1))
  done
  echo "$count"
}

case "${1:-} $#" in
  "rerun 4") rerun "$2" "$3" "$4" ;;
  "report 2") report "$2" ;;
  "passed 2") passed "$2" ;;
  *)
    echo "usage: $0 rerun PRESET LOG RECORDS | report RECORDS | passed RECORDS" >&2
    exit 2
    ;;
esac
