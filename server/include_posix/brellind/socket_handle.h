// SPDX-License-Identifier: MIT
// The socket handle on POSIX: a descriptor, so that a handler may call the
// platform's socket functions on it without a cast, and a program's own
// portable `typedef int SOCKET;` declares the same type again. Its invalid
// value is the one every failing socket call returns.
#pragma once

using SOCKET = int;

inline constexpr SOCKET INVALID_SOCKET = -1;
