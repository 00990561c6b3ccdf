// SPDX-License-Identifier: MIT
// A program's own INVALID_SOCKET macro, the portable idiom for POSIX,
// defined before the public header (here) or after it
// (socket_macro_after.cpp): the header compiles either way, and the value
// the program reads is the platform's. POSIX only: on Windows, Winsock's
// own macro is the one a program has (winsock_header_test).
#define INVALID_SOCKET -1
#include <brellind.h>
#include <gtest/gtest.h>

SOCKET invalidSocketDefinedAfterTheHeader();  // socket_macro_after.cpp

namespace {

// What every failing socket call returns.
constexpr SOCKET kPlatformsInvalid = -1;

TEST(SocketMacro, DefinedBeforeTheHeader) {
    EXPECT_EQ(static_cast<SOCKET>(INVALID_SOCKET), kPlatformsInvalid);
    Brellind server;
    EXPECT_EQ(server.listenSocket, static_cast<SOCKET>(INVALID_SOCKET));
}

TEST(SocketMacro, DefinedAfterTheHeader) {
    EXPECT_EQ(invalidSocketDefinedAfterTheHeader(), kPlatformsInvalid);
}

}  // namespace
