// SPDX-License-Identifier: MIT
// The strictly compiled site serves as any other.
#include <gtest/gtest.h>

#include <string>

#include "support/loopback_client.h"

bool runStrictSite(void (*use)(std::uint16_t port));

namespace {

std::string reply;

TEST(StrictUserCode, ADerivedServerBuiltWithStrictWarningsServesAndEnds) {
    EXPECT_TRUE(runStrictSite([](std::uint16_t port) {
        LoopbackClient client(port);
        client.send("GET /greet?name=you HTTP/1.1\r\n\r\n");
        reply = client.readToEnd().bytes;
    }));
    EXPECT_EQ(reply,
              "HTTP/1.1 200 OK\r\nConnection:Close\r\nContent-Type:text/plain\r\n"
              "Server:Varnetick\r\n\r\nHello, you");
}

}  // namespace
