// SPDX-License-Identifier: MIT
// A POSIX program's own names beside the public header: the portable
// `typedef int SOCKET;`, before and after it, and records of its own called
// Connection, TimeLimits and StringMap. The handler answers with the platform's own send on
// the socket it is handed, with no cast.
#include <sys/socket.h>

typedef int SOCKET;
struct Connection {
    int id;
};
struct TimeLimits {
    int seconds;
};
using StringMap = int;

#include <brellind.h>

typedef int SOCKET;

#include <gtest/gtest.h>

#include <string>

#include "support/loopback_client.h"

namespace {

class PlainSend : public Brellind {
public:
    bool onRequest(SOCKET socket, const char*, StringMap*) override {
        static constexpr char kReply[] = "HTTP/1.1 200 OK\r\n\r\nplain";
        return socket != INVALID_SOCKET &&
               ::send(socket, kReply, sizeof kReply - 1, MSG_NOSIGNAL) > 0;
    }
};

TEST(UserNames, APosixProgramsOwnSocketTypedefAndConnectionRecordCompileBeside) {
    const Connection own{7};
    EXPECT_EQ(own.id, 7);
    const TimeLimits ownLimits{3};
    const StringMap ownMap = 4;
    EXPECT_EQ(ownLimits.seconds + ownMap, 7);
    EXPECT_EQ(INVALID_SOCKET, -1);

    PlainSend site;
    ASSERT_TRUE(site.start(0, "127.0.0.1"));
    LoopbackClient client(site.boundPort());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.readToEnd().bytes, "HTTP/1.1 200 OK\r\n\r\nplain");
    client.close();
    site.stop();
    EXPECT_TRUE(site.waitForConnections(5000));
}

}  // namespace
