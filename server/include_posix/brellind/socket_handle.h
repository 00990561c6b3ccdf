// SPDX-License-Identifier: MIT
// The socket handle on POSIX: a descriptor, so that a handler may call the
// platform's socket functions on it without a cast, and a program's own
// portable `typedef int SOCKET;` declares the same type again. Its invalid
// value is the one every failing socket call returns.
#pragma once

using SOCKET = int;

// A program's own portable `#define INVALID_SOCKET -1`, made before this
// header, stands: the value is the same.
#ifndef INVALID_SOCKET
inline constexpr SOCKET INVALID_SOCKET = -1;
#endif
