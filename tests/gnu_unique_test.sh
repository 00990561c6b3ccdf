#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The libraries as this build made them define no GNU-unique symbol (nm's
# type u), since the loader never unloads a shared object that defines one:
# a plugin that links the static library, or loads the shared one, would
# stay in its host after dlclose, whatever the plugin's own code does.
# GCC makes them where it leaves the code unoptimised (a debug build), from
# the library's inline constants and from the std::piecewise_construct
# that std::map::operator[] passes on, unless the library is built with
# -fno-gnu-unique. Each offender is printed, demangled.
# Usage: gnu_unique_test.sh LIBRARY...
set -uo pipefail
for tool in nm c++filt; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: no $tool"; exit 77; }
done
source "$(dirname "$0")/support/symbols.sh"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

for library in "$@"; do
  [ -f "$library" ] || { fail "no $library"; continue; }
  # nm's own failure must not pass for a clean list.
  nm "$library" >/dev/null || { fail "nm could not read $library"; continue; }
  unique=$(gnu_unique "$library")
  if [ -n "$unique" ]; then
    fail "$(basename "$library") defines GNU-unique symbols:"$'\n'"$unique"
  else
    echo "ok: $(basename "$library") defines no GNU-unique symbol"
  fi
done
exit $((failures > 0))
