// SPDX-License-Identifier: MIT
// The public header beside Winsock's: one server class is compiled with
// <winsock2.h> and <windows.h> before the server's header, one with them
// after it; each answers with Winsock's own send on the socket it is handed.
#include <gtest/gtest.h>

#include "support/test_server.h"

Brellind& startWinsockFirstServer();
Brellind& startWinsockAfterServer();

namespace {

std::string fetch(std::uint16_t port) {
    LoopbackClient client(port);
    client.send("GET / HTTP/1.1\r\n\r\n");
    return client.readToEnd().bytes;
}

TEST(WinsockHeaders, IncludedBeforeTheServersHeader) {
    EXPECT_EQ(fetch(startWinsockFirstServer().boundPort()), "HTTP/1.1 200 OK\r\n\r\nfirst");
}

TEST(WinsockHeaders, IncludedAfterTheServersHeader) {
    EXPECT_EQ(fetch(startWinsockAfterServer().boundPort()), "HTTP/1.1 200 OK\r\n\r\nafter");
}

}  // namespace
