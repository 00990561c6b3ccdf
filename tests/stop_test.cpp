// SPDX-License-Identifier: MIT
// The stop's grace: what still waits for bytes when a stop comes ends
// within a short grace, not within its own limits, while every request
// already in is served. The bounds below are far below the limits each
// connection would otherwise keep (a minute), and far above the grace.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/test_server.h"

namespace {

// So long that only the stop's grace can end a wait within a test.
brellind::TimeLimits longLimits() {
    brellind::TimeLimits limits;
    limits.requestMs = 60000;
    limits.drainIdleMs = 60000;
    limits.drainTotalMs = 60000;
    return limits;
}

constexpr int kShortGraceMs = 100;
constexpr int kEndedWellBeforeTheLimitsMs = 15000;

struct WaitingClient {
    const char* name;
    const char* sends;  // before the stop
};

class StopGrace : public ::testing::TestWithParam<WaitingClient> {};

// Cut as under pressure: no answer, as no request was made.
TEST_P(StopGrace, AnIntakeStillComingIsCutAtTheGraceWithoutAnAnswer) {
    auto& server = startOnLoopback<PlainServer>(longLimits());
    server.setStopGraceMs(kShortGraceMs);
    LoopbackClient client(server.boundPort());
    ASSERT_TRUE(client.send(GetParam().sends));
    ASSERT_TRUE(eventually([&] { return !server.waitForConnections(0); }));  // accepted
    server.stop();
    EXPECT_TRUE(server.waitForConnections(kEndedWellBeforeTheLimitsMs));
    EXPECT_TRUE(closesWithoutReply(client));
}

INSTANTIATE_TEST_SUITE_P(Stop, StopGrace,
                         ::testing::Values(WaitingClient{"Nothing", ""},
                                           WaitingClient{"HalfARequestLine", "GET /hal"},
                                           WaitingClient{"ALineButNoEnd", "GET / HTTP/1.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Stop, RequestStartsCompletedWithinTheGraceAreAnswered) {
    auto& server = startOnLoopback<PlainServer>(longLimits());
    server.setStopGraceMs(kEndedWellBeforeTheLimitsMs);
    constexpr int kClients = 20;
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>(server.boundPort()));
        ASSERT_TRUE(clients.back()->send("GET /late")) << i;
    }
    ASSERT_TRUE(eventually([&] { return !server.waitForConnections(0); }));
    server.stop();
    for (auto& client : clients) ASSERT_TRUE(client->send(" HTTP/1.1\r\n\r\n"));
    for (int i = 0; i < kClients; ++i) {
        const Received reply = clients[static_cast<std::size_t>(i)]->readToEnd();
        EXPECT_EQ(reply.bytes, kNotFoundReply) << i;
        EXPECT_TRUE(reply.closed) << i;
        clients[static_cast<std::size_t>(i)]
            ->close();  // the grace is long here: no drain waits it out
    }
    EXPECT_TRUE(server.waitForConnections(kEndedWellBeforeTheLimitsMs));
}

// A client that has its answer but never closes: the wait for its close
// ends at the grace, where the drain's own limits would hold it a minute.
TEST(Stop, ADrainUnderWayEndsAtTheGrace) {
    auto& server = startOnLoopback<PlainServer>(longLimits());
    server.setStopGraceMs(kShortGraceMs);
    LoopbackClient client(server.boundPort());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.readToEnd().bytes, kNotFoundReply);
    server.stop();
    EXPECT_TRUE(server.waitForConnections(kEndedWellBeforeTheLimitsMs));
}

// Held past the grace, the handler is not cut; its answer goes out in
// full, and the drain after it has a grace of its own.
TEST(Stop, AHandlerRunsToItsEndAndItsDrainHasAGraceOfItsOwn) {
    auto& server = startOnLoopback<RecordingServer>(longLimits());
    server.setStopGraceMs(kShortGraceMs);
    server.hold(true);
    LoopbackClient client(server.boundPort());
    ASSERT_TRUE(client.send("GET /held HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(server.waitForRequests(1));
    server.stop();
    EXPECT_FALSE(server.waitForConnections(4 * kShortGraceMs));
    server.hold(false);
    const Received reply = client.readToEnd();
    EXPECT_EQ(reply.bytes, kNotFoundReply);
    EXPECT_TRUE(reply.closed);
    EXPECT_TRUE(server.waitForConnections(kEndedWellBeforeTheLimitsMs));
}

// The grace is the stopped start's: a start after it keeps its limits.
TEST(Stop, TheNextStartsConnectionsKeepTheirLimits) {
    auto& server = startOnLoopback<PlainServer>(longLimits());
    server.setStopGraceMs(kShortGraceMs);
    server.stop();
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    LoopbackClient client(server.boundPort());
    ASSERT_TRUE(client.send("GET /sl"));
    ASSERT_TRUE(eventually([&] { return !server.waitForConnections(0); }));
    EXPECT_TRUE(client.staysSilent(std::chrono::milliseconds(6 * kShortGraceMs)));
    ASSERT_TRUE(client.send("ow HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.readToEnd().bytes, kNotFoundReply);
    server.stop();
}

}  // namespace
