// SPDX-License-Identifier: MIT
// A program's signals never stretch a server's limits: a signal ends a wait
// early, and the wait after it must keep the deadline it had, or signals
// that come faster than a limit would hold a silent client for as long as
// they come.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fault_injection.h"
#include "support/case_name.h"
#include "support/test_server.h"

namespace {

// Far below the limits under test: with the whole timeout again after each
// signal, no wait would ever run out.
constexpr auto kSignalEvery = 5ms;
// The limit under test, and how long signals come at most: the client must
// be gone long before they stop.
constexpr int kLimitMs = 300;
constexpr auto kSignalsFor = 10s;

struct SilentClientCase {
    const char* name;
    // The request the client sends before it falls silent; none: it never
    // sends one, and the intake limit cuts it. With one, it takes its
    // answer and never closes, and the drain limit ends it.
    const char* request;
    // Its waits on a thread of its own, which neither the loop's set nor
    // the waiter could take.
    bool ownThread = false;
};

class SignalsKeepDeadlines : public ::testing::TestWithParam<SilentClientCase> {
protected:
#ifdef BRELLIND_FAULT_INJECTION
    void SetUp() override {
        if (GetParam().ownThread) {
            brellind::detail::faults::inject(brellind::detail::faults::Call::kWatch, 0, -1,
                                             testos::plainError());
        }
    }
    void TearDown() override { brellind::detail::faults::clear(); }
#endif
};

TEST_P(SignalsKeepDeadlines, SilentClientIsEndedWhileSignalsKeepComing) {
    testos::prepareInterrupts();
    brellind::TimeLimits limits;
    limits.requestMs = kLimitMs;
    limits.drainIdleMs = kLimitMs;
    limits.drainTotalMs = kLimitMs;
    PlainServer& server = startOnLoopback<PlainServer>(limits);
    LoopbackClient client(server.boundPort());
    if (*GetParam().request != '\0') {
        ASSERT_TRUE(client.send(GetParam().request));
        EXPECT_EQ(client.readToEnd().bytes, kNotFoundReply);
    }
    const auto signalsEnd = std::chrono::steady_clock::now() + kSignalsFor;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < signalsEnd) {
        if (!testos::interruptOtherThreads()) GTEST_SKIP() << "no signals on this platform";
        std::this_thread::sleep_for(kSignalEvery);
        ended = server.waitForConnections(0);
    }
    EXPECT_TRUE(ended) << "the connection outlived " << kLimitMs << " ms by the signals' "
                       << std::chrono::duration_cast<std::chrono::seconds>(kSignalsFor).count()
                       << " s";
}

const SilentClientCase kSilentClients[] = {
    {"SendsNothing", ""},
    {"NeverClosesAfterItsAnswer", "GET / HTTP/1.1\r\n\r\n"},
#ifdef BRELLIND_FAULT_INJECTION
    {"SendsNothingOnAThreadOfItsOwn", "", true},
    {"NeverClosesOnAThreadOfItsOwn", "GET / HTTP/1.1\r\n\r\n", true},
#endif
};

INSTANTIATE_TEST_SUITE_P(Clients, SignalsKeepDeadlines, ::testing::ValuesIn(kSilentClients),
                         caseName<SilentClientCase>);

}  // namespace
