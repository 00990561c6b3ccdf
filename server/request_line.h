// SPDX-License-Identifier: MIT
// The request-line walk: cuts the path and the query parameters out of the
// start of a request, in place.
#pragma once

#include "brellind/string_map.h"

namespace brellind::detail {

// Walks held[0..count), where held[count] is NUL. Delimiters are overwritten
// with NUL bytes, so the path and every parameter name and value become
// strings inside `held`; the parameters go into `params`. Returns the path,
// or null when the line has no space to open one. Reads and writes nothing
// outside held[0..count].
char* walkRequestLine(char* held, int count, StringMap& params);

}  // namespace brellind::detail
