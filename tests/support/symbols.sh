# SPDX-License-Identifier: MIT
# Sourced by the tests that read a library's symbols with nm.
#
# symbol_scopes: reads nm's lines (address, type, mangled name) and prints
# each defined symbol as "type<TAB>scope<TAB>name", the scope being the
# outermost name the symbol belongs to: its namespace or class (std for the
# standard library's abbreviations), for a vtable, typeinfo, guard variable
# or TLS function that of what it is for, for a function's static that of
# the function; a name that is not C++'s stands for itself.
symbol_scopes() {
  awk 'NF == 3 && $2 !~ /^[Uvw]$/ { print $2 "\t" scope($3) "\t" $3 }
    function scope(name,   rest, n) {
      if (name !~ /^_Z/) return name
      rest = substr(name, 3)
      for (;;) {
        if (rest ~ /^(T[VISTHW]|G[VR])/) rest = substr(rest, 3)
        else if (rest ~ /^Th/) sub(/^Thn?[0-9]+_/, "", rest)
        else if (rest ~ /^Tv/) sub(/^Tvn?[0-9]+_n?[0-9]+_/, "", rest)
        else if (rest ~ /^Z/) rest = substr(rest, 2)
        else break
      }
      if (rest ~ /^N/) { rest = substr(rest, 2); sub(/^[rVK]*[RO]?/, "", rest) }
      if (rest ~ /^S[tabsiod]/) return "std"
      if (match(rest, /^[0-9]+/)) { n = substr(rest, 1, RLENGTH) + 0; return substr(rest, RLENGTH + 1, n) }
      return name
    }'
}

# gnu_unique FILE: prints, demangled, each symbol that FILE (an object, an
# archive or a shared object) defines as GNU-unique, nm's type u, one a
# line. The loader never unloads a shared object that defines one.
gnu_unique() {
  nm "$1" | awk 'NF == 3 && $2 == "u" { print $3 }' | sort -u | c++filt
}
