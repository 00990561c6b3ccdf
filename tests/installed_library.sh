#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library as docs/packaging.md's "Installed" recipe makes it, for the tests
# that link programs against it (symbols, clash_link, plugin_unload): the
# install preset, built with the given compiler and installed into
# DIR/prefix. The configure must not look for GoogleTest, which a user who
# only installs the library need not have: the package is disabled, so a
# call for it fails the configure.
# Usage: installed_library.sh SOURCE_DIR DIR CXX
set -uo pipefail
source_dir=$1 dir=$2 cxx=$3
rm -rf "$dir"
mkdir -p "$dir"
log=$dir/build.log
{ cmake -S "$source_dir" --preset install -B "$dir/build" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON &&
  cmake --build "$dir/build" && cmake --install "$dir/build" --prefix "$dir/prefix"; } >"$log" 2>&1 ||
  { cat "$log"; echo "FAILED: could not build and install the library with the install preset"; exit 1; }
echo "installed in $dir/prefix"
