// The socket types of the public API: the handle a handler is given, its
// invalid value, and the IPv4 address a server binds. No platform header is
// needed for them.
#pragma once

#include <cstdint>

// A socket handle: the platform's own type, so that a handler may call the
// platform's socket functions on it without a cast. C++ allows the same
// type to be declared twice, so the platform's headers, or a program's own
// portable `typedef int SOCKET;` on POSIX, may come before or after this.
#ifdef _WIN32
using SOCKET = std::uintptr_t;  // Winsock's UINT_PTR SOCKET
#else
using SOCKET = int;  // a descriptor
#endif

// Winsock makes INVALID_SOCKET a macro of the same value; where its headers
// came first, that macro stands.
#ifndef INVALID_SOCKET
inline constexpr SOCKET INVALID_SOCKET = static_cast<SOCKET>(-1);
#endif

namespace brellind {

// The 16-byte IPv4 socket address, laid out as the platform's sockaddr_in.
struct SocketAddressV4 {
    std::uint16_t family;   // AF_INET
    std::uint16_t port;     // network byte order
    std::uint32_t address;  // network byte order
    std::uint8_t zero[8];
};
static_assert(sizeof(SocketAddressV4) == 16, "must match sockaddr_in");

}  // namespace brellind
