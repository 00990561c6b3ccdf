// SPDX-License-Identifier: MIT
// The platform layer's poller on its own, through platform.h: what it
// reports and with which key, once per watch, what ends its wait, and
// receiveNow, which never waits. Sockets are loopback pairs; every wait
// has a bound, so that a report or a wake that never comes fails instead
// of hanging.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault_injection.h"
#include "platform.h"
#include "support/case_name.h"
#include "support/loopback_client.h"
#include "support/set_receives.h"

using namespace brellind::detail;

namespace {

// A wait that must report gets this long: loopback bytes come far sooner,
// even under sanitizers or Wine.
constexpr int kReportMs = 5000;
// A wait that must report nothing is given this long to prove it.
constexpr int kQuietMs = 200;
// A wait that something else must end; it ends this way only on failure.
constexpr int kLongWaitMs = 20000;
// Room for the keys of one wait, unless a case says otherwise.
constexpr int kCapacity = 16;
// A wait the test lets go on in another thread is let start first; nothing
// rests on it being in progress by then, only on its result.
constexpr auto kLetTheWaitStart = 50ms;

void startSockets() {
    static const bool started = (net::startup(), true);
    (void)started;
}

// What one wait gave: its result, and the keys it stored.
struct Reports {
    int result = 0;
    std::vector<void*> keys;
};

Reports waitFor(net::Poller* poller, int timeoutMs, int capacity = kCapacity) {
    std::vector<void*> keys(static_cast<std::size_t>(capacity));
    const int result = net::waitForReports(poller, keys.data(), capacity, timeoutMs);
    keys.resize(static_cast<std::size_t>(std::max(result, 0)));
    return {result, keys};
}

std::vector<void*> only(void* key) { return {key}; }

void* keyOf(ConnectedPair& pair) { return &pair; }

// A wait in another thread, with a bound on how long the test waits for it.
class WaitInBackground {
public:
    WaitInBackground(net::Poller* poller, int timeoutMs)
        : waiting_(std::async(std::launch::async,
                              [poller, timeoutMs] { return waitFor(poller, timeoutMs); })) {}

    // True once the wait has ended within kReportMs.
    bool ended() { return waiting_.wait_for(std::chrono::milliseconds(kReportMs)) == ready; }
    Reports reports() { return waiting_.get(); }

private:
    static constexpr auto ready = std::future_status::ready;
    std::future<Reports> waiting_;
};

class Polling : public ::testing::Test {
protected:
    void SetUp() override {
        startSockets();
        poller_ = net::openPoller();
        ASSERT_NE(poller_, nullptr);
    }

    void TearDown() override {
        if (poller_ != nullptr) net::closePoller(poller_);
#ifdef BRELLIND_FAULT_INJECTION
        faults::clear();
#endif
    }

    // A connected pair, watched under its own address as its key.
    std::unique_ptr<ConnectedPair> watchedPair() {
        auto pair = std::make_unique<ConnectedPair>();
        EXPECT_NE(pair->serverSide(), INVALID_SOCKET);
        EXPECT_TRUE(pair->client().connected());
        EXPECT_TRUE(net::watch(poller_, pair->serverSide(), keyOf(*pair)));
        return pair;
    }

    // How long a wait that nothing ends lasts, and what it gave.
    std::chrono::milliseconds quietWait(Reports* reports) {
        const auto began = std::chrono::steady_clock::now();
        *reports = waitFor(poller_, kQuietMs);
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - began);
    }

    net::Poller* poller_ = nullptr;
};

// What the server side's receiveNow takes after the report.
enum class Taken { kBytes, kEnd, kFailure };

struct PeerCase {
    const char* name;
    void (*act)(LoopbackClient& client);
    Taken taken;
};

const PeerCase kPeerCases[] = {
    {"bytes", [](LoopbackClient& client) { EXPECT_TRUE(client.send("ping")); }, Taken::kBytes},
    {"end of the stream", [](LoopbackClient& client) { client.shutdownWrite(); }, Taken::kEnd},
    {"close", [](LoopbackClient& client) { client.close(); }, Taken::kEnd},
    {"reset", [](LoopbackClient& client) { client.resetAbruptly(); }, Taken::kFailure},
};

class PeerReported : public Polling, public ::testing::WithParamInterface<PeerCase> {};

// What the peer did is reported with that socket's key, and only that
// socket's: another one watched beside it stays silent.
TEST_P(PeerReported, WithItsOwnKeyAndNoOther) {
    const auto silent = watchedPair();
    const auto acting = watchedPair();
    GetParam().act(acting->client());

    const Reports reports = waitFor(poller_, kReportMs);
    EXPECT_EQ(reports.result, 1);
    EXPECT_EQ(reports.keys, only(keyOf(*acting)));

    char buffer[64];
    const int got = net::receiveNow(acting->serverSide(), buffer, sizeof buffer);
    switch (GetParam().taken) {
        case Taken::kBytes:
            EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max(got, 0))), "ping");
            break;
        case Taken::kEnd:
            EXPECT_EQ(got, 0);
            break;
        case Taken::kFailure:
            // Wine reads a reset as the end of the stream.
            EXPECT_EQ(got, testos::resetsReadAsEnd() ? 0 : net::kReceiveFailed);
            break;
    }
    EXPECT_EQ(net::receiveNow(silent->serverSide(), buffer, sizeof buffer), net::kNothingYet);
}

INSTANTIATE_TEST_SUITE_P(Table, PeerReported, ::testing::ValuesIn(kPeerCases), caseName<PeerCase>);

// Bytes left unread report nothing more until rewatch, which reports them
// again with the key it gave; the poller itself took none of them.
TEST_F(Polling, ASocketIsReportedOnceAndAgainAfterRewatch) {
    const auto pair = watchedPair();
    ASSERT_TRUE(pair->client().send("once"));
    EXPECT_EQ(waitFor(poller_, kReportMs).keys, only(keyOf(*pair)));

    Reports again;
    quietWait(&again);
    EXPECT_EQ(again.result, 0);

    int otherKey = 0;
    ASSERT_TRUE(net::rewatch(poller_, pair->serverSide(), &otherKey));
    EXPECT_EQ(waitFor(poller_, kReportMs).keys, only(&otherKey));
    char buffer[16];
    const int got = net::receiveNow(pair->serverSide(), buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max(got, 0))), "once");
}

// A reported socket may be handed to another thread and watched anew from
// there, while a wait goes on, as the server does with a connection it
// answers after its request came in a wait: the same wait reports it.
TEST_F(Polling, AReportedSocketCanBeWatchedAgainFromAnotherThread) {
    const auto pair = watchedPair();
    ASSERT_TRUE(pair->client().send("request"));
    EXPECT_EQ(waitFor(poller_, kReportMs).keys, only(keyOf(*pair)));
    char buffer[16];
    EXPECT_EQ(net::receiveNow(pair->serverSide(), buffer, sizeof buffer), 7);

    WaitInBackground waiting(poller_, kLongWaitMs);
    std::this_thread::sleep_for(kLetTheWaitStart);
    int drainKey = 0;
    ASSERT_TRUE(net::watch(poller_, pair->serverSide(), &drainKey));
    pair->client().close();
    ASSERT_TRUE(waiting.ended());
    EXPECT_EQ(waiting.reports().keys, only(&drainKey));
}

// The caller's guess of where a socket last was only saves a call: right
// or wrong, the watch takes the socket in and its next bytes report it.
struct LastSeenCase {
    const char* name;
    enum class Before { kNeverWatched, kReportedHere, kUnwatched } before;
    net::LastSeen guess;
};

const LastSeenCase kLastSeenCases[] = {
    {"reported here, known", LastSeenCase::Before::kReportedHere, net::LastSeen::kReportedHere},
    {"reported here, not known", LastSeenCase::Before::kReportedHere, net::LastSeen::kElsewhere},
    {"never watched, guessed here", LastSeenCase::Before::kNeverWatched,
     net::LastSeen::kReportedHere},
    {"unwatched, guessed here", LastSeenCase::Before::kUnwatched, net::LastSeen::kReportedHere},
};

TEST_F(Polling, AWatchWhateverItsGuessOfWhereTheSocketWasReportsTheNextBytes) {
    for (const LastSeenCase& c : kLastSeenCases) {
        SCOPED_TRACE(c.name);
        ConnectedPair pair;
        ASSERT_TRUE(pair.client().connected());
        char buffer[16];
        if (c.before != LastSeenCase::Before::kNeverWatched) {
            ASSERT_TRUE(net::watch(poller_, pair.serverSide(), keyOf(pair)));
            ASSERT_TRUE(pair.client().send("x"));
            ASSERT_EQ(waitFor(poller_, kReportMs).keys, only(keyOf(pair)));
            ASSERT_EQ(net::receiveNow(pair.serverSide(), buffer, sizeof buffer), 1);
            if (c.before == LastSeenCase::Before::kUnwatched) {
                net::unwatch(poller_, pair.serverSide());
            }
        }
        int againKey = 0;
        ASSERT_TRUE(net::watch(poller_, pair.serverSide(), &againKey, c.guess));
        ASSERT_TRUE(pair.client().send("y"));
        EXPECT_EQ(waitFor(poller_, kReportMs).keys, only(&againKey));
        net::unwatch(poller_, pair.serverSide());
    }
}

// Unwatch takes out that socket alone: bytes on both report the other.
TEST_F(Polling, AnUnwatchedSocketIsNeverReported) {
    const auto gone = watchedPair();
    const auto kept = watchedPair();
    net::unwatch(poller_, gone->serverSide());
    ASSERT_TRUE(gone->client().send("x"));
    ASSERT_TRUE(kept->client().send("x"));

    EXPECT_EQ(waitFor(poller_, kReportMs).keys, only(keyOf(*kept)));
    Reports later;
    quietWait(&later);
    EXPECT_EQ(later.result, 0);
    EXPECT_TRUE(later.keys.empty());
}

// A report that has come in is the set's until a wait hands it on: an
// unwatch meanwhile takes it out with the socket. On Windows the other
// socket's unwatch runs the routines that are due, so that the first
// one's report waits inside the set by the time its own unwatch comes.
TEST_F(Polling, AnUnwatchAfterTheReportCameInButBeforeAWaitHandedItOnIsNeverReported) {
    // Time for the system to end the receive the bytes are for, and queue
    // its routine; nothing rests on it, only the unwatch's outcome.
    constexpr auto kLetTheReportComeIn = 100ms;
    const auto reported = watchedPair();
    const auto other = watchedPair();
    Reports first;
    quietWait(&first);  // the main thread is the set's waiting thread now
    ASSERT_EQ(first.result, 0);
    ASSERT_TRUE(reported->client().send("x"));
    ASSERT_GT(testos::waitReadable(reported->serverSide(), kReportMs), 0);
    std::this_thread::sleep_for(kLetTheReportComeIn);
    net::unwatch(poller_, other->serverSide());
    net::unwatch(poller_, reported->serverSide());

    Reports none;
    quietWait(&none);
    EXPECT_EQ(none.result, 0);
    EXPECT_TRUE(none.keys.empty());

    // The bytes are still there for a new watch.
    int againKey = 0;
    ASSERT_TRUE(net::watch(poller_, reported->serverSide(), &againKey));
    EXPECT_EQ(waitFor(poller_, kReportMs).keys, only(&againKey));
}

// With nothing to report the wait ends at its time-out with 0, and keeps
// the socket watched.
TEST_F(Polling, AWaitWithNothingToReportTimesOutAndKeepsItsSockets) {
    const auto pair = watchedPair();
    WaitInBackground waiting(poller_, kQuietMs);
    ASSERT_TRUE(waiting.ended());
    EXPECT_EQ(waiting.reports().result, 0);

    ASSERT_TRUE(pair->client().send("late"));
    EXPECT_EQ(waitFor(poller_, kReportMs).keys, only(keyOf(*pair)));
}

// A wake ends the wait in progress with 0.
TEST_F(Polling, AWakeEndsTheWaitInProgress) {
    const auto pair = watchedPair();
    WaitInBackground waiting(poller_, kLongWaitMs);
    std::this_thread::sleep_for(kLetTheWaitStart);
    ASSERT_TRUE(net::wakePoller(poller_));
    ASSERT_TRUE(waiting.ended());
    EXPECT_EQ(waiting.reports().result, 0);
}

// Wakes sent before a wait end that wait alone, however many there were:
// the one after it waits its whole time-out again.
TEST_F(Polling, WakesBeforeAWaitEndItAndNoLaterOne) {
    const auto pair = watchedPair();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(net::wakePoller(poller_));
    WaitInBackground waiting(poller_, kLongWaitMs);
    ASSERT_TRUE(waiting.ended());
    EXPECT_EQ(waiting.reports().result, 0);

    Reports after;
    EXPECT_GE(quietWait(&after).count(), kQuietMs / 2);
    EXPECT_EQ(after.result, 0);
}

struct WatchDuringWaitCase {
    const char* name;
    bool bytesFirst;  // the socket is readable before it is watched
};

const WatchDuringWaitCase kWatchDuringWaitCases[] = {
    {"bytes before the watch", true},
    {"bytes after the watch", false},
};

class WatchDuringWait : public Polling,
                        public ::testing::WithParamInterface<WatchDuringWaitCase> {};

// A socket watched from another thread while a wait goes on is reported by
// that same wait, long before its time-out.
TEST_P(WatchDuringWait, IsReportedByTheWaitInProgress) {
    ConnectedPair pair;
    ASSERT_NE(pair.serverSide(), INVALID_SOCKET);
    WaitInBackground waiting(poller_, kLongWaitMs);
    std::this_thread::sleep_for(kLetTheWaitStart);
    if (GetParam().bytesFirst) {
        ASSERT_TRUE(pair.client().send("x"));
    }
    ASSERT_TRUE(net::watch(poller_, pair.serverSide(), keyOf(pair)));
    if (!GetParam().bytesFirst) {
        ASSERT_TRUE(pair.client().send("x"));
    }

    ASSERT_TRUE(waiting.ended());
    const Reports reports = waiting.reports();
    EXPECT_EQ(reports.result, 1);
    EXPECT_EQ(reports.keys, only(keyOf(pair)));
}

INSTANTIATE_TEST_SUITE_P(Table, WatchDuringWait, ::testing::ValuesIn(kWatchDuringWaitCases),
                         caseName<WatchDuringWaitCase>);

// Far more sockets than one wait for event objects could hold.
constexpr int kManySockets = 200;
// A bound on the waits that collect them, so that the loop always ends.
constexpr int kMostWaits = 2 * kManySockets;

struct ManyCase {
    const char* name;
    int capacity;  // keys one wait may store
    int watchers;  // threads that watch while the waits go on; 0: all before
};

const ManyCase kManyCases[] = {
    {"all watched first and taken in one wait", 2 * kManySockets, 0},
    {"all watched first and taken a few per wait", 7, 0},
    {"watched by four threads while the waits go on", kCapacity, 4},
};

class ManySockets : public Polling, public ::testing::WithParamInterface<ManyCase> {};

// Every socket of a large set is reported, each once: reports beyond a
// wait's capacity come in later waits, and no watch from another thread
// is lost or doubled.
TEST_P(ManySockets, AreEachReportedOnce) {
    const ManyCase& row = GetParam();
    std::vector<std::unique_ptr<ConnectedPair>> pairs;
    for (int i = 0; i < kManySockets; ++i) {
        pairs.push_back(std::make_unique<ConnectedPair>());
        ASSERT_NE(pairs.back()->serverSide(), INVALID_SOCKET) << i;
        ASSERT_TRUE(pairs.back()->client().send("x")) << i;
    }

    std::atomic<int> refused{0};
    auto watchEvery = [&](std::size_t first, std::size_t step) {
        for (std::size_t i = first; i < pairs.size(); i += step) {
            if (!net::watch(poller_, pairs[i]->serverSide(), keyOf(*pairs[i]))) ++refused;
        }
    };
    std::vector<std::thread> watchers;
    if (row.watchers == 0) {
        watchEvery(0, 1);
    } else {
        for (int i = 0; i < row.watchers; ++i) {
            watchers.emplace_back(watchEvery, static_cast<std::size_t>(i),
                                  static_cast<std::size_t>(row.watchers));
        }
    }

    std::map<void*, int> reportsOf;
    int reported = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReportMs);
    for (int wait = 0; wait < kMostWaits && reported < kManySockets &&
                       std::chrono::steady_clock::now() < deadline;
         ++wait) {
        const Reports reports = waitFor(poller_, kReportMs, row.capacity);
        ASSERT_GE(reports.result, 0);
        ASSERT_LE(reports.result, row.capacity);
        for (void* key : reports.keys) ++reportsOf[key];
        reported += reports.result;
    }
    for (std::thread& watcher : watchers) watcher.join();

    EXPECT_EQ(refused, 0);
    EXPECT_EQ(reported, kManySockets);
    int notOnce = 0;
    for (const auto& pair : pairs) notOnce += reportsOf[keyOf(*pair)] == 1 ? 0 : 1;
    EXPECT_EQ(notOnce, 0);
    EXPECT_EQ(reportsOf.size(), pairs.size());  // no key that was never watched
}

INSTANTIATE_TEST_SUITE_P(Table, ManySockets, ::testing::ValuesIn(kManyCases), caseName<ManyCase>);

// The sockets are the caller's: closing the poller leaves them open and
// working.
TEST_F(Polling, ClosingThePollerLeavesItsSocketsOpen) {
    const auto pair = watchedPair();
    net::closePoller(poller_);
    poller_ = nullptr;
    ASSERT_TRUE(pair->client().send("still"));
    ASSERT_GT(testos::waitReadable(pair->serverSide(), kReportMs), 0);
    char buffer[16];
    const int got = net::receiveNow(pair->serverSide(), buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max(got, 0))), "still");
}

struct ReceiveNowCase {
    const char* name;
    bool blocking;  // as a handler may leave the socket
};

const ReceiveNowCase kReceiveNowCases[] = {
    {"not blocking", false},
    {"made blocking", true},
};

class ReceiveNow : public ::testing::TestWithParam<ReceiveNowCase> {
protected:
    void SetUp() override { startSockets(); }
};

// Nothing yet, the bytes, nothing yet again, then the end: and never a
// wait, whichever mode the socket is in. A receive that blocks is let go
// by the bytes it waits for, so that the test fails instead of hanging.
TEST_P(ReceiveNow, TakesWhatHasComeWithoutWaiting) {
    ConnectedPair pair;
    ASSERT_NE(pair.serverSide(), INVALID_SOCKET);
    ASSERT_TRUE(testos::setBlocking(pair.serverSide(), GetParam().blocking));
    char buffer[16];

    auto silent = std::async(std::launch::async, [&] {
        return net::receiveNow(pair.serverSide(), buffer, sizeof buffer);
    });
    if (silent.wait_for(std::chrono::milliseconds(kReportMs)) != std::future_status::ready) {
        pair.client().send("let go");
        FAIL() << "receiveNow waited on a silent socket";
    }
    EXPECT_EQ(silent.get(), net::kNothingYet);

    ASSERT_TRUE(pair.client().send("hello"));
    ASSERT_GT(testos::waitReadable(pair.serverSide(), kReportMs), 0);
    const int got = net::receiveNow(pair.serverSide(), buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max(got, 0))), "hello");
    EXPECT_EQ(net::receiveNow(pair.serverSide(), buffer, sizeof buffer), net::kNothingYet);

    pair.client().close();
    ASSERT_GT(testos::waitReadable(pair.serverSide(), kReportMs), 0);
    EXPECT_EQ(net::receiveNow(pair.serverSide(), buffer, sizeof buffer), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiveNow, ::testing::ValuesIn(kReceiveNowCases),
                         caseName<ReceiveNowCase>);

#ifdef BRELLIND_FAULT_INJECTION

using faults::Call;

// A failed watch leaves nothing in the set: the socket is not reported,
// and can be watched again once the failure has passed.
TEST_F(Polling, AFailedWatchIsNotReportedAndTheSocketCanBeWatchedAfter) {
    ConnectedPair pair;
    ASSERT_NE(pair.serverSide(), INVALID_SOCKET);
    ASSERT_TRUE(pair.client().send("x"));
    faults::inject(Call::kWatch, 0, 1, testos::plainError());
    EXPECT_FALSE(net::watch(poller_, pair.serverSide(), keyOf(pair)));
    Reports none;
    quietWait(&none);
    EXPECT_EQ(none.result, 0);

    ASSERT_TRUE(net::watch(poller_, pair.serverSide(), keyOf(pair)));
    EXPECT_EQ(waitFor(poller_, kReportMs).keys, only(keyOf(pair)));
}

// The same for a reported socket watched again.
TEST_F(Polling, AFailedRewatchIsNotReportedAndTheSocketCanBeRewatchedAfter) {
    const auto pair = watchedPair();
    ASSERT_TRUE(pair->client().send("x"));
    ASSERT_EQ(waitFor(poller_, kReportMs).keys, only(keyOf(*pair)));

    faults::inject(Call::kRewatch, 0, 1, testos::plainError());
    EXPECT_FALSE(net::rewatch(poller_, pair->serverSide(), keyOf(*pair)));
    Reports none;
    quietWait(&none);
    EXPECT_EQ(none.result, 0);

    ASSERT_TRUE(net::rewatch(poller_, pair->serverSide(), keyOf(*pair)));
    EXPECT_EQ(waitFor(poller_, kReportMs).keys, only(keyOf(*pair)));
}

// A wake that failed was not sent: the next wait lasts its time-out.
TEST_F(Polling, AFailedWakeEndsNoWait) {
    faults::inject(Call::kWakePoller, 0, 1, testos::plainError());
    EXPECT_FALSE(net::wakePoller(poller_));
    Reports none;
    EXPECT_GE(quietWait(&none).count(), kQuietMs / 2);
    EXPECT_EQ(none.result, 0);

    ASSERT_TRUE(net::wakePoller(poller_));
    WaitInBackground waiting(poller_, kLongWaitMs);
    ASSERT_TRUE(waiting.ended());
    EXPECT_EQ(waiting.reports().result, 0);
}

// A failed receive takes nothing: the bytes wait for the next one.
TEST(ReceiveNowFault, AFailedReceiveReportsTheFailureAndLeavesTheBytes) {
    startSockets();
    ConnectedPair pair;
    ASSERT_NE(pair.serverSide(), INVALID_SOCKET);
    ASSERT_TRUE(pair.client().send("kept"));
    ASSERT_GT(testos::waitReadable(pair.serverSide(), kReportMs), 0);
    char buffer[16];
    faults::inject(Call::kReceive, 0, 1, testos::plainError());
    EXPECT_EQ(net::receiveNow(pair.serverSide(), buffer, sizeof buffer), net::kReceiveFailed);
    faults::clear();
    const int got = net::receiveNow(pair.serverSide(), buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max(got, 0))), "kept");
}

TEST_F(Polling, AFailedOpenGivesNoPollerAndTheNextOpenOne) {
    faults::inject(Call::kOpenPoller, 0, 1, testos::plainError());
    EXPECT_EQ(net::openPoller(), nullptr);
    net::Poller* next = net::openPoller();
    ASSERT_NE(next, nullptr);
    net::closePoller(next);
}

// Quiet waits a routine that is due gets to run in; the first runs it.
constexpr int kMostWaitsForTheRoutine = 25;

// What ends a receive that its unwatch could not cancel.
struct UncancelledCase {
    const char* name;
    bool bytes;  // bytes from the client; otherwise the close of the server's side
};

const UncancelledCase kUncancelledCases[] = {
    {"the close of the socket", false},
    {"bytes from the client", true},
};

class UncancelledReceive : public Polling, public ::testing::WithParamInterface<UncancelledCase> {};

// An unwatch whose cancel fails leaves the receive in flight: its record is
// kept until what ends the receive has come and its routine has run, in a
// wait of the set's thread, which frees it and reports nothing.
TEST_P(UncancelledReceive, KeepsItsRecordUntilItEndsAndIsNeverReported) {
    if (!setsWaitOnReceives()) GTEST_SKIP() << kOnlyWindowsSets;
    receiveEvenForOneSocket();
    Reports first;
    quietWait(&first);  // the main thread waits: a watch from it begins the receive
    const int held = receivesHeld();
    const auto pair = watchedPair();
    ASSERT_EQ(receivesHeld(), held + 1);
    faults::inject(Call::kCancelReceive, 0, 1, testos::plainError());
    net::unwatch(poller_, pair->serverSide());
    EXPECT_EQ(faults::calls(Call::kCancelReceive), 1);
    EXPECT_EQ(receivesHeld(), held + 1);

    if (GetParam().bytes) {
        ASSERT_TRUE(pair->client().send("x"));
    } else {
        pair->closeServerSide();
    }
    bool freed = false;
    for (int wait = 0; wait < kMostWaitsForTheRoutine && !freed; ++wait) {
        Reports none;
        quietWait(&none);
        EXPECT_EQ(none.result, 0);
        EXPECT_TRUE(none.keys.empty());
        freed = receivesHeld() == held;
    }
    EXPECT_TRUE(freed);
}

INSTANTIATE_TEST_SUITE_P(Table, UncancelledReceive, ::testing::ValuesIn(kUncancelledCases),
                         caseName<UncancelledCase>);

// The calls that begin a receive on the set's waiting thread.
struct OwnBeginCase {
    const char* name;
    bool (*call)(net::Poller* poller, SOCKET socket, void* key);
    bool reportedFirst;  // a rewatch is for a socket reported already
};

const OwnBeginCase kOwnBeginCases[] = {
    {"a watch",
     [](net::Poller* poller, SOCKET socket, void* key) { return net::watch(poller, socket, key); },
     false},
    {"a rewatch", net::rewatch, true},
};

class ReceiveCannotBegin : public Polling, public ::testing::WithParamInterface<OwnBeginCase> {};

// On the waiting thread the call begins the receive itself: when it
// cannot, the call fails, leaving nothing in the set, and the socket is
// watched as before once the failure has passed.
TEST_P(ReceiveCannotBegin, OnTheWaitingThreadTheCallFailsAndNothingIsReported) {
    if (!setsWaitOnReceives()) GTEST_SKIP() << kOnlyWindowsSets;
    receiveEvenForOneSocket();
    const OwnBeginCase& row = GetParam();
    ConnectedPair pair;
    ASSERT_NE(pair.serverSide(), INVALID_SOCKET);
    ASSERT_TRUE(pair.client().send("x"));
    if (row.reportedFirst) {
        ASSERT_TRUE(net::watch(poller_, pair.serverSide(), keyOf(pair)));
        ASSERT_EQ(waitFor(poller_, kReportMs).keys, only(keyOf(pair)));
    } else {
        Reports first;
        quietWait(&first);  // the main thread is the waiting thread now
    }
    const int held = receivesHeld();
    faults::inject(Call::kBeginReceive, 0, 1, testos::plainError());
    EXPECT_FALSE(row.call(poller_, pair.serverSide(), keyOf(pair)));
    EXPECT_EQ(faults::calls(Call::kBeginReceive), 1);
    EXPECT_EQ(receivesHeld(), held);
    Reports none;
    quietWait(&none);
    EXPECT_EQ(none.result, 0);

    ASSERT_TRUE(row.call(poller_, pair.serverSide(), keyOf(pair)));
    EXPECT_EQ(waitFor(poller_, kReportMs).keys, only(keyOf(pair)));
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiveCannotBegin, ::testing::ValuesIn(kOwnBeginCases),
                         caseName<OwnBeginCase>);

// A watch from another thread leaves the receive to the waiting thread:
// when it cannot begin there, no call is left to fail, and the wait reports
// the socket at once instead. The receive after the report tells what has
// come: nothing yet, here; the socket is watched again for what comes.
TEST_F(Polling, AWatchFromAnotherThreadWhoseReceiveCannotBeginIsReportedAtOnce) {
    if (!setsWaitOnReceives()) GTEST_SKIP() << kOnlyWindowsSets;
    receiveEvenForOneSocket();
    ConnectedPair pair;
    ASSERT_NE(pair.serverSide(), INVALID_SOCKET);
    const int held = receivesHeld();
    faults::inject(Call::kBeginReceive, 0, 1, testos::plainError());
    WaitInBackground waiting(poller_, kLongWaitMs);
    std::this_thread::sleep_for(kLetTheWaitStart);
    ASSERT_TRUE(net::watch(poller_, pair.serverSide(), keyOf(pair)));
    ASSERT_TRUE(waiting.ended());
    EXPECT_EQ(waiting.reports().keys, only(keyOf(pair)));
    EXPECT_EQ(faults::calls(Call::kBeginReceive), 1);
    EXPECT_EQ(receivesHeld(), held);
    char buffer[16];
    EXPECT_EQ(net::receiveNow(pair.serverSide(), buffer, sizeof buffer), net::kNothingYet);

    ASSERT_TRUE(pair.client().send("late"));
    ASSERT_TRUE(net::watch(poller_, pair.serverSide(), keyOf(pair)));
    EXPECT_EQ(waitFor(poller_, kReportMs).keys, only(keyOf(pair)));
    const int got = net::receiveNow(pair.serverSide(), buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max(got, 0))), "late");
}

// A failed wait hands on nothing, and leaves what is due for the next one.
TEST_F(Polling, AFailedWaitReportsNothingAndTheNextReports) {
    if (!setsWaitOnReceives()) GTEST_SKIP() << kOnlyWindowsSets;
    receiveEvenForOneSocket();
    const auto pair = watchedPair();
    ASSERT_TRUE(pair->client().send("x"));
    faults::inject(Call::kWaitForReports, 0, 1, testos::plainError());
    const Reports failed = waitFor(poller_, kReportMs);
    EXPECT_EQ(failed.result, -1);
    EXPECT_TRUE(failed.keys.empty());
    EXPECT_EQ(faults::calls(Call::kWaitForReports), 1);

    EXPECT_EQ(waitFor(poller_, kReportMs).keys, only(keyOf(*pair)));
}

#endif  // BRELLIND_FAULT_INJECTION

// Out of descriptors, no poller opens, whether its set or its wake-up is
// the one missing, and it leaves none open behind it: once two are free,
// one opens.
TEST_F(Polling, OutOfDescriptorsNoPollerOpensAndNoneIsLeftOpen) {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
    if (!testos::openFileLimit(&soft, &hard)) GTEST_SKIP() << "no limit of descriptors here";
    const int before = testos::openHandleCount();
    ASSERT_TRUE(testos::setOpenFileLimit(static_cast<std::uint64_t>(before) + 8));
    // Every number below the limit, gaps among them too.
    std::vector<testos::Socket> taken;
    for (testos::Socket socket; (socket = testos::tcpSocket()) != testos::kNoSocket;) {
        taken.push_back(socket);
    }
    const auto giveOneBack = [&] {
        testos::closeSocket(taken.back());
        taken.pop_back();
    };
    EXPECT_EQ(net::openPoller(), nullptr);  // no set
    giveOneBack();
    EXPECT_EQ(net::openPoller(), nullptr);  // a set, and no wake-up for it
    giveOneBack();
    net::Poller* const poller = net::openPoller();
    EXPECT_NE(poller, nullptr);
    if (poller != nullptr) net::closePoller(poller);
    while (!taken.empty()) giveOneBack();
    ASSERT_TRUE(testos::setOpenFileLimit(soft));
    EXPECT_EQ(testos::openHandleCount(), before);
}

// A listener held by pollers for good: its key is reported while a
// connection is queued, acceptWaiting takes it without waiting, and the
// stop reaches every poller.
class ListenerPolling : public Polling {
protected:
    void SetUp() override {
        Polling::SetUp();
        listener_ = testos::listenOnLoopback(&port_);
        ASSERT_NE(listener_, testos::kNoSocket);
        wait_ = net::openAcceptWait(listener_);
        ASSERT_NE(wait_, nullptr);
        ASSERT_TRUE(net::watchListener(poller_, wait_, listenerKey()));
    }

    void TearDown() override {
        Polling::TearDown();
        poller_ = nullptr;
        if (wait_ != nullptr) net::closeAcceptWait(wait_);
        testos::closeSocket(listener_);
    }

    void* listenerKey() { return &port_; }

    // What one acceptWaiting gave; an accepted socket is closed at once.
    net::AcceptFailure acceptOnce() {
        net::AcceptFailure failure = net::AcceptFailure::kNone;
        const SOCKET socket = net::acceptWaiting(wait_, &failure);
        EXPECT_EQ(socket != INVALID_SOCKET, failure == net::AcceptFailure::kNone);
        if (socket != INVALID_SOCKET) net::closeSocket(socket);
        return failure;
    }

    testos::Socket listener_ = testos::kNoSocket;
    std::uint16_t port_ = 0;
    net::AcceptWait* wait_ = nullptr;
};

TEST_F(ListenerPolling, ReportsWhileAConnectionIsQueuedAndNotAfter) {
    Reports reports;
    quietWait(&reports);
    EXPECT_EQ(reports.result, 0);
    EXPECT_EQ(acceptOnce(), net::AcceptFailure::kNoneWaiting);

    const auto watched = watchedPair();
    LoopbackClient first(port_);
    LoopbackClient second(port_);
    ASSERT_TRUE(watched->client().send("ping"));
    // Both the listener and the watched socket, each with its own key.
    std::vector<void*> seen;
    for (int wait = 0; wait < 2 && seen.size() < 2; ++wait) {
        for (void* key : waitFor(poller_, kReportMs).keys) {
            if (std::find(seen.begin(), seen.end(), key) == seen.end()) seen.push_back(key);
        }
    }
    std::sort(seen.begin(), seen.end());
    std::vector<void*> expected{listenerKey(), keyOf(*watched)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);

    // Still reported with one connection left in the queue.
    EXPECT_EQ(acceptOnce(), net::AcceptFailure::kNone);
    EXPECT_EQ(waitFor(poller_, kReportMs).keys, only(listenerKey()));
    EXPECT_EQ(acceptOnce(), net::AcceptFailure::kNone);
    EXPECT_EQ(acceptOnce(), net::AcceptFailure::kNoneWaiting);
    quietWait(&reports);
    EXPECT_EQ(reports.result, 0);
}

// Threads that each wait in a poller of their own on one listener take
// every connection between them, each once: an arrival that wakes a
// thread in vain is left to another, never lost.
TEST_F(ListenerPolling, PollersSharingAListenerTakeEveryConnectionOnce) {
    constexpr int kThreads = 3;
    constexpr int kConnections = 40;
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        net::Poller* own = net::openPoller();
        ASSERT_NE(own, nullptr);
        ASSERT_TRUE(net::watchListener(own, wait_, listenerKey()));
        threads.emplace_back([&, own] {
            while (!done) {
                if (waitFor(own, kQuietMs).result <= 0) continue;
                while (acceptOnce() == net::AcceptFailure::kNone) ++accepted;
            }
            net::closePoller(own);
        });
    }
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < kConnections; ++i)
        clients.push_back(std::make_unique<LoopbackClient>(port_));
    EXPECT_TRUE(eventually([&] { return accepted == kConnections; }));
    done = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(accepted, kConnections);
}

// The stop ends the waits in progress in every poller, and every later
// one at once, and acceptWaiting then says so.
TEST_F(ListenerPolling, TheStopReachesEveryPollerNowAndLater) {
    net::Poller* other = net::openPoller();
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(net::watchListener(other, wait_, listenerKey()));
    WaitInBackground first(poller_, kLongWaitMs);
    WaitInBackground second(other, kLongWaitMs);
    std::this_thread::sleep_for(kLetTheWaitStart);
    net::stopAccepting(wait_);
    ASSERT_TRUE(first.ended());
    ASSERT_TRUE(second.ended());
    EXPECT_EQ(first.reports().keys, only(listenerKey()));
    EXPECT_EQ(second.reports().keys, only(listenerKey()));
    EXPECT_EQ(waitFor(poller_, kReportMs).keys, only(listenerKey()));
    EXPECT_EQ(acceptOnce(), net::AcceptFailure::kStopped);
    net::closePoller(other);
}

// Held back for a stop, the listener leaves a new connect unanswered while
// what it had queued is still taken; once it is closed, the client's next
// try (a second on) is refused. Where the platform cannot hold back, the
// stop has nothing to wait for.
TEST_F(ListenerPolling, HeldBackItAnswersNoNewConnectButKeepsItsQueue) {
    LoopbackClient queued(port_);
    ASSERT_TRUE(queued.connected());
    if (!net::holdBackNewConnections(wait_)) GTEST_SKIP() << "this platform cannot hold back";
    auto late = std::async(std::launch::async, [this] {
        LoopbackClient client;
        return client.connectTo(port_);
    });
    // Unanswered for as long as it is held back, however slow the machine.
    EXPECT_EQ(late.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(acceptOnce(), net::AcceptFailure::kNone);  // the queued one
    EXPECT_EQ(acceptOnce(), net::AcceptFailure::kNoneWaiting);
    net::closeAcceptWait(wait_);
    wait_ = nullptr;
    testos::closeSocket(listener_);
    listener_ = testos::kNoSocket;
    EXPECT_FALSE(late.get());
}

#ifdef BRELLIND_FAULT_INJECTION
TEST_F(Polling, AListenerThePollerCannotTakeIsNeverReported) {
    std::uint16_t port = 0;
    const testos::Socket listener = testos::listenOnLoopback(&port);
    net::AcceptWait* wait = net::openAcceptWait(listener);
    ASSERT_NE(wait, nullptr);
    faults::inject(Call::kWatchListener, 0, 1, testos::plainError());
    EXPECT_FALSE(net::watchListener(poller_, wait, &port));
    LoopbackClient client(port);
    Reports reports;
    quietWait(&reports);
    EXPECT_EQ(reports.result, 0);
    net::closeAcceptWait(wait);
    testos::closeSocket(listener);
}
#endif  // BRELLIND_FAULT_INJECTION

}  // namespace
