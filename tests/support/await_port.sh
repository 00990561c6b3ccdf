# SPDX-License-Identifier: MIT
# Sourced by the scripts that start a server which prints where it listens
# ("listening on 127.0.0.1:PORT"): bench_server and the example.
#
# await_port FILE: prints the port once FILE shows it (waiting at most
# 10 s); fails, printing nothing, when it never does.
await_port() {
  local port
  for _ in $(seq 200); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$1" 2>/dev/null | head -n 1)
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.05
  done
  return 1
}
