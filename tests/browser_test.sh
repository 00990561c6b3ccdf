#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the demo site on a free loopback port and drives Chromium against it
# (tests/browser/browser_test.mjs). Playwright comes from the npm registry,
# pinned by the committed lock file, installed into the build folder; the
# browser is the system's own: nothing downloads one.
# Usage: browser_test.sh DEMO_SERVER SOURCE_TESTS_DIR IMAGE WORK_DIR
set -uo pipefail
server=$1 tests=$2 image=$3 work=$4
source "$(dirname "$0")/support/await_port.sh"
for tool in node npm curl; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: no $tool"; exit 77; }
done
mkdir -p "$work/screenshots"
cp "$tests/browser/package.json" "$tests/browser/package-lock.json" "$tests/browser/browser_test.mjs" "$work/"
(cd "$work" && npm ci --no-audit --no-fund --ignore-scripts >/dev/null 2>&1) ||
  { echo "FAILED: npm ci"; exit 1; }

site=$(mktemp -d)
cp "$image" "$site/1.png"
(cd "$site" && exec "$server" 0 >"$site/out" 2>&1) &
pid=$!
trap 'kill $pid 2>/dev/null; wait 2>/dev/null; rm -rf "$site"' EXIT
port=$(await_port "$site/out") || { echo "FAILED: the demo server did not start"; exit 1; }

timeout 120 node "$work/browser_test.mjs" "http://127.0.0.1:$port" "$image" "$work/screenshots"
status=$?
[ "$status" = 0 ] && echo "screenshots: $work/screenshots"
exit "$status"
