// SPDX-License-Identifier: MIT
// Room under pressure: while connections cannot be had (accept out of
// descriptors or memory, no record, no thread, no memory for a request
// start), those that have not sent their request line within the pressure
// limit are cut, and only those.
// The shortage is made by fault injection; the stress script makes a real
// one (stress_exhaustion.sh).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fault_injection.h"
#include "support/test_server.h"
#include "thread_reuse.h"

using namespace brellind::detail;

namespace {

using faults::Call;

constexpr auto kGrace = 100ms;

// A long intake limit, so that only the pressure limit can cut a silent
// client within the test.
brellind::TimeLimits pressureLimits() {
    brellind::TimeLimits limits;
    limits.requestMs = 60000;
    limits.pressureRequestMs = static_cast<int>(kGrace.count());
    limits.drainIdleMs = 100;
    limits.drainTotalMs = 500;
    return limits;
}

// One way to run short of connections, and what the client that meets it
// sees.
struct Shortage {
    const char* name;
    Call call;
    bool clientServed;  // accept fails after taking that client; the rest fail it
    // The client sends its request only once it waits in the waiter, which
    // then needs a thread to serve it.
    bool sentLate;
};

class Pressure : public ::testing::Test {
protected:
    // Threads retire at once, so that a connection can be made to need a new one.
    void SetUp() override { threads::setParkMilliseconds(1); }
    void TearDown() override { faults::clear(); }

    // Counts, from now on, the connections that go to wait in the waiter.
    static void countWaiting() { faults::inject(Call::kWatch, 0, 0, 0); }

    // Waits until `connections` have gone to the waiter since the count
    // began: a client without its request line waits there soon after its
    // accept.
    static bool waiting(int connections) {
        return eventually(
            [&] { return faults::calls(Call::kWatch) >= connections * kWatchesToReachTheWaiter; });
    }

    // A client that has sent part of a request line, and no line feed.
    static std::unique_ptr<LoopbackClient> idleClient(std::uint16_t port) {
        auto client = std::make_unique<LoopbackClient>(port);
        EXPECT_TRUE(client->send("GET /never-ends"));
        return client;
    }
};

TEST_F(Pressure, ConnectionsWithoutARequestPastTheLimitAreCutAndOthersKept) {
    const testos::AcceptErrors errors = testos::acceptErrors();
    const Shortage shortages[] = {
        {"accept out of descriptors", Call::kAccept, true, false},
        {"no record for a connection", Call::kConnectionRecord, false, false},
        {"no thread for a connection", Call::kStartThread, false, true},
        {"no memory for a request start", Call::kRequestBuffer, false, true},
    };
    auto& server = startOnLoopback<RecordingServer>(pressureLimits());
    const std::uint16_t port = server.boundPort();
    for (const Shortage& shortage : shortages) {
        SCOPED_TRACE(shortage.name);
        // One client waits in its handler: it sent its request, so it keeps
        // its turn whatever it waits for.
        server.hold(true);
        const std::size_t seen = server.count();
        LoopbackClient answered(port);
        ASSERT_TRUE(answered.send("GET /held HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(server.waitForRequests(seen + 1));
        countWaiting();
        auto idle = idleClient(port);
        ASSERT_TRUE(waiting(1));
        std::this_thread::sleep_for(2 * kGrace);

        const int shortageError =
            shortage.call == Call::kAccept ? errors.exhausted : testos::plainError();
        if (!shortage.sentLate) faults::inject(shortage.call, 0, 1, shortageError);
        LoopbackClient meets(port);  // wakes a loop, which meets the shortage
        if (shortage.sentLate) {
            ASSERT_TRUE(waiting(2));
            faults::inject(shortage.call, 0, 1, shortageError);
        }
        ASSERT_TRUE(meets.send("GET /meets HTTP/1.1\r\n\r\n"));

        // Cut long before its intake limit, without a reply.
        const Received cut = idle->readToEnd(10s);
        EXPECT_TRUE(cut.closed || cut.reset);
        EXPECT_EQ(cut.bytes, "");

        server.hold(false);
        EXPECT_EQ(meets.readToEnd().bytes, shortage.clientServed ? kNotFoundReply : "");
        const Received kept = answered.readToEnd();
        EXPECT_EQ(kept.bytes, kNotFoundReply);
        EXPECT_TRUE(kept.closed);
        faults::clear();
        LoopbackClient after(port);
        ASSERT_TRUE(after.send("GET /after HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(after.readToEnd().bytes, kNotFoundReply);
        EXPECT_TRUE(server.waitForConnections(5000));
    }
    server.stop();  // no loop of it may take another test's injection
    EXPECT_TRUE(server.waitForConnections(5000));
}

// A connection whose intake waits on a thread of its own (neither the
// loop's set nor the waiter could take its socket) is cut the same way:
// its receive is woken, long before its intake limit.
TEST_F(Pressure, AnIntakeOnAThreadOfItsOwnIsCutToo) {
    auto& server = startOnLoopback<PlainServer>(pressureLimits());
    const std::uint16_t port = server.boundPort();
    faults::inject(Call::kWatch, 0, -1, testos::plainError());
    auto idle = idleClient(port);
    ASSERT_TRUE(waiting(1));
    std::this_thread::sleep_for(2 * kGrace);

    faults::inject(Call::kConnectionRecord, 0, 1, testos::plainError());
    LoopbackClient meets(port);
    EXPECT_TRUE(closesWithoutReply(meets));
    EXPECT_TRUE(closesWithoutReply(*idle));
    faults::clear();
    LoopbackClient after(port);
    ASSERT_TRUE(after.send("GET /after HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(after.readToEnd().bytes, kNotFoundReply);
    server.stop();
    EXPECT_TRUE(server.waitForConnections(5000));
}

// Without a shortage the pressure limit is never applied, and a shortage
// cuts only the connections already past it.
TEST_F(Pressure, TheLimitAppliesOnlyWhileConnectionsCannotBeHad) {
    brellind::TimeLimits limits = pressureLimits();
    limits.pressureRequestMs = 1000;
    auto& server = startOnLoopback<PlainServer>(limits);
    const std::uint16_t port = server.boundPort();
    countWaiting();
    auto older = idleClient(port);
    ASSERT_TRUE(waiting(1));
    EXPECT_TRUE(older->staysSilent(1500ms));  // past the limit, but no shortage

    countWaiting();
    auto young = idleClient(port);
    ASSERT_TRUE(waiting(1));
    faults::inject(Call::kConnectionRecord, 0, 1, testos::plainError());
    LoopbackClient meets(port);
    EXPECT_TRUE(closesWithoutReply(meets));
    EXPECT_TRUE(closesWithoutReply(*older));
    EXPECT_TRUE(young->staysSilent(200ms));
    // Finishes its request, late but within the intake limit, and is served.
    ASSERT_TRUE(young->send(" HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(young->readToEnd().bytes, kNotFoundReply);
    young.reset();
    server.stop();
    EXPECT_TRUE(server.waitForConnections(5000));
}

}  // namespace
