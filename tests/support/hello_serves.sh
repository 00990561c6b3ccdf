# SPDX-License-Identifier: MIT
# Sourced, after await_port.sh, by the scripts that build examples/hello and
# run what they built. They set work (their scratch folder), runner (empty,
# or the program that runs a cross-built one), server (empty; the cleanup
# kills it) and a function fail.
#
# serves NAME PROGRAM: runs PROGRAM on a free port, asks it for its route
# and a 404, then ends its input, upon which it must stop, wait and exit
# with 0; prints "ok: NAME" or calls fail.
serves() {
  rm -f "$work/in"; mkfifo "$work/in"
  $runner "$2" 0 <"$work/in" >"$work/out" 2>&1 &
  server=$!
  exec 3>"$work/in"
  local port
  port=$(await_port "$work/out")
  local body status
  body=$(curl -s --max-time 5 "http://127.0.0.1:$port/hello?name=World")
  status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$port/other")
  exec 3>&-
  local code=timeout
  for _ in $(seq 100); do
    kill -0 "$server" 2>/dev/null || { wait "$server"; code=$?; break; }
    sleep 0.1
  done
  [ "$code" = timeout ] && kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null; server=
  if [ "$body" = "Hello, World!" ] && [ "$status" = 404 ] && [ "$code" = 0 ] &&
     grep -q '^stopped' "$work/out"; then echo "ok: $1"; else
    fail "$1 (body '$body', status $status, exit $code: $(tr '\n' ' ' <"$work/out"))"; fi
}
