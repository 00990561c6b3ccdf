# SPDX-License-Identifier: MIT
# What a test script that builds in a temporary folder begins with: the
# folder, removed on exit with the example server it may have left running,
# a count of failures, and a quiet way to run a step that prints its log
# only when it fails.
work=$(mktemp -d)
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
quiet() { "$@" >"$work/last.log" 2>&1 || { cat "$work/last.log"; return 1; }; }
