// SPDX-License-Identifier: MIT
// Winsock's headers first, then the server's.
// Before windows.h, which would otherwise bring in the older winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <type_traits>

#include "brellind.h"
#include "support/test_server.h"

static_assert(std::is_same_v<SOCKET, decltype(::accept(0, nullptr, nullptr))>,
              "the handler's SOCKET is Winsock's");

namespace {
class WinsockFirstServer : public Brellind {
public:
    bool onRequest(SOCKET socket, const char*, StringMap*) override {
        static constexpr char kReply[] = "HTTP/1.1 200 OK\r\n\r\nfirst";
        return socket != INVALID_SOCKET && ::send(socket, kReply, sizeof kReply - 1, 0) > 0;
    }
};
}  // namespace

Brellind& startWinsockFirstServer() { return startOnLoopback<WinsockFirstServer>(); }
