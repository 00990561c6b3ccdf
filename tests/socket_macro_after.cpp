// SPDX-License-Identifier: MIT
// The public header first, then the program's own INVALID_SOCKET macro.
#include <brellind.h>
#define INVALID_SOCKET -1

SOCKET invalidSocketDefinedAfterTheHeader() { return static_cast<SOCKET>(INVALID_SOCKET); }
