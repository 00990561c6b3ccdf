// SPDX-License-Identifier: MIT
// What the library exports, on Windows: the builds make no DLL, so the
// marks are empty.
#pragma once

#define BRELLIND_API
#define BRELLIND_NO_EXPORT
