// SPDX-License-Identifier: MIT
// The socket handle on Windows: Winsock's own SOCKET (UINT_PTR, which is
// this very type), so that a handler may call Winsock on it. C++ allows the
// same type to be declared twice, so Winsock's headers may come before or
// after this one.
#pragma once

#include <cstdint>

using SOCKET = std::uintptr_t;

// Winsock makes INVALID_SOCKET a macro of the same value; where its headers
// came first, that macro stands.
#ifndef INVALID_SOCKET
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
#endif
