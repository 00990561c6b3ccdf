#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Quick start's first command: installs what the demo needs where it is
# missing, builds the demo as the user who runs this, and serves
# http://127.0.0.1/ from test_app/ on port 80 until Ctrl-C. Run as root or
# as a user with sudo, which it calls itself where it must.
set -euo pipefail
cd "$(dirname "$0")"

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for package in cmake ninja-build g++; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

cmake --preset demo
cmake --build --preset demo --target MyHttpd

echo "MyHttpd: serving http://127.0.0.1/ from test_app/ on port 80 of every interface; Ctrl-C stops it"
cd test_app
if [ "$(id -u)" = 0 ]; then exec ../build/demo/test_app/MyHttpd; fi
# Port 80 needs root's right to bind it: the program gets that one right for
# this run and runs as you, not as root, and nothing is left set on the file.
exec sudo setpriv --reuid="$(id -u)" --regid="$(id -g)" --init-groups \
  --inh-caps=+net_bind_service --ambient-caps=+net_bind_service ../build/demo/test_app/MyHttpd
