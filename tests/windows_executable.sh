#!/usr/bin/env bash
# The demo .exe as Windows will load it: a 32-bit console program, large
# address aware, importing only system DLLs (everything else linked in).
# Usage: windows_executable.sh OBJDUMP PROGRAM.exe
set -uo pipefail
objdump=$1 program=$2
headers=$("$objdump" -p "$program") || { echo "FAILED: cannot read $program"; exit 1; }
failures=0
check() {  # description, then a command that must succeed
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
check "32-bit Intel" grep -q "file format pei-i386" <<<"$headers"
check "console subsystem" grep -q "^Subsystem.*(Windows CUI)" <<<"$headers"
check "large address aware" grep -q "large address aware" <<<"$headers"
imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$headers" | tr '[:upper:]' '[:lower:]' | sort -u)
echo "imports: $(tr '\n' ' ' <<<"$imports")"
check "only system DLLs" test -z "$(grep -v -x -E 'kernel32.dll|msvcrt.dll|ws2_32.dll|user32.dll|advapi32.dll' <<<"$imports")"
exit $((failures > 0))
