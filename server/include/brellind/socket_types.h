// The socket types of the public API: the handle a handler is given, its
// invalid value, and the IPv4 address a server binds. No platform header is
// needed for them.
#pragma once

#include <cstdint>

// A socket handle. On Windows this is Winsock's own SOCKET (UINT_PTR, which
// is this very type), so a handler may call Winsock on it; C++ allows the
// same type to be declared twice, so Winsock's headers may come before or
// after this one. Elsewhere it is wide enough for a descriptor.
using SOCKET = std::uintptr_t;
// Winsock makes INVALID_SOCKET a macro of the same value; where its headers
// came first, that macro stands.
#ifndef INVALID_SOCKET
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
#endif

// The 16-byte IPv4 socket address, laid out as the platform's sockaddr_in.
struct SocketAddressV4 {
    std::uint16_t family;   // kAddressFamilyInet
    std::uint16_t port;     // network byte order
    std::uint32_t address;  // network byte order
    std::uint8_t zero[8];
};
static_assert(sizeof(SocketAddressV4) == 16, "must match sockaddr_in");
