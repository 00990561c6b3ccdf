#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo .exe as Windows will load it: a console program of the build's
# width, large address aware, importing only system DLLs (everything else
# linked in).
#  - 32-bit: i386 (PE32); large address aware because the build asks for it,
#    which gives the process 4 GiB of address space on 64-bit Windows
#    instead of 2, and room for about twice as many connection threads.
#  - 64-bit: x86-64 (PE32+); large address aware is the linker's default
#    there, and without it the process would be kept below 2 GiB, which
#    would bring back a ceiling of threads that 64-bit otherwise lacks; and
#    its address space randomised over all of it (high-entropy ASLR).
# Usage: windows_executable.sh OBJDUMP PROGRAM.exe [BITS]  (32, the default, or 64)
set -uo pipefail
objdump=$1 program=$2 bits=${3:-32}
headers=$("$objdump" -p "$program") || { echo "FAILED: cannot read $program"; exit 1; }
failures=0
check() {  # description, then a command that must succeed
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
case $bits in
  32)
    check "32-bit Intel (PE32)" grep -q "file format pei-i386" <<<"$headers"
    check "PE32 header" grep -q "^Magic.*(PE32)" <<<"$headers" ;;
  64)
    check "64-bit x86-64 (PE32+)" grep -q "file format pei-x86-64" <<<"$headers"
    check "PE32+ header" grep -q "^Magic.*(PE32+)" <<<"$headers"
    check "high-entropy ASLR" grep -q "HIGH_ENTROPY_VA" <<<"$headers" ;;
  *) echo "FAILED: BITS must be 32 or 64, not $bits"; exit 1 ;;
esac
check "console subsystem" grep -q "^Subsystem.*(Windows CUI)" <<<"$headers"
check "large address aware" grep -q "large address aware" <<<"$headers"
imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$headers" | tr '[:upper:]' '[:lower:]' | sort -u)
echo "imports: $(tr '\n' ' ' <<<"$imports")"
check "only system DLLs" test -z "$(grep -v -x -E 'kernel32.dll|msvcrt.dll|ws2_32.dll|user32.dll|advapi32.dll' <<<"$imports")"
exit $((failures > 0))
