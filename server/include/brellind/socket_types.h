// SPDX-License-Identifier: MIT
// The socket types of the public API: the handle a handler is given, its
// invalid value, and the IPv4 address a server binds. No platform header is
// needed for them.
#pragma once

#include <cstdint>

// SOCKET, the platform's own handle type, and INVALID_SOCKET; the build puts
// the platform's version of this header on the include path.
#include "brellind/socket_handle.h"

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
