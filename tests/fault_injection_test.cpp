// SPDX-License-Identifier: MIT
// The server's error paths, each reached by making one platform call fail
// on purpose: what the failure leaves behind, and that the server serves
// again afterwards. Each test runs in a process of its own, so that no
// thread is parked or slot kept from another; one that counts the
// process's threads or calls ends the servers of the tests before it,
// so that it passes in the whole binary's one process too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fault_injection.h"
#include "platform.h"
#include "support/case_name.h"
#include "support/set_receives.h"
#include "support/test_server.h"
#include "thread_reuse.h"

using namespace brellind::detail;

namespace {

using faults::Call;

bool answers404(std::uint16_t port) {
    LoopbackClient client(port);
    return client.send("GET /probe HTTP/1.1\r\n\r\n") && client.readToEnd().bytes == kNotFoundReply;
}

// Short waits in the accept loops on Linux, so that an injection reaches a
// loop that is blocked in accept soon (on Windows a connection attempt
// wakes them: wakeTheLoops).
brellind::TimeLimits quickLimits() {
    brellind::TimeLimits limits;
    limits.drainIdleMs = 100;
    limits.drainTotalMs = 500;
    return limits;
}

class Faults : public ::testing::Test {
protected:
    // Threads retire at once, so that a routine can be made to need a new one.
    void SetUp() override { threads::setParkMilliseconds(1); }
    void TearDown() override { faults::clear(); }

    // Every connection of `server` has ended and its thread has retired:
    // the facility runs only `loops` threads (the accept loops and the
    // waiters of the servers started), none of them parked. On a loaded
    // machine the count has been seen to take more than 5 s to come back
    // (threads retire only as they are scheduled): the bound is generous.
    static void retireThreads(Brellind& server, std::size_t loops) {
        ASSERT_TRUE(server.waitForConnections(5000));
        ASSERT_TRUE(eventually(
            [&] {
                return threads::liveThreadCount() == loops && threads::parkedThreadCount() == 0;
            },
            20s));
    }
};

// The waiter of a server that has started once: it outlives stop.
constexpr std::size_t kWaiterThreads = 1;

TEST_F(Faults, StartFailsCleanlyAtEachStepAndSucceedsAfterwards) {
    auto& server = makeServer<PlainServer>();
    bool started = false;
    for (const Call step : {Call::kOpenSocket, Call::kBind, Call::kListen, Call::kOpenAcceptWait,
                            Call::kStartThread}) {
        SCOPED_TRACE(static_cast<int>(step));
        // A parked thread would spare start its new ones.
        retireThreads(server, started ? kWaiterThreads : 0);
        const int handles = testos::openHandleCount();
        faults::inject(step, 0, -1, testos::plainError());
        testos::setLastSocketError(0);
        EXPECT_FALSE(server.start(0, "127.0.0.1"));
        // The failed call's reason, whatever the clean-up did after it.
        EXPECT_EQ(testos::lastSocketError(), testos::plainError());
        EXPECT_EQ(server.running, 0);
        EXPECT_EQ(server.listenSocket, INVALID_SOCKET);
        EXPECT_EQ(testos::openHandleCount(), handles);
        faults::clear();

        ASSERT_TRUE(server.start(0, "127.0.0.1"));
        started = true;
        EXPECT_TRUE(answers404(server.boundPort()));
        server.stop();
    }
}

// The waiter is made by the first start: when its set or its thread cannot
// be had, that start fails with nothing left open, and the next makes it.
TEST_F(Faults, AWaiterThatCannotBeHadFailsTheStartCleanly) {
    // The count below is the process's: an earlier server's loops may still
    // be on their way out when it is taken.
    ASSERT_TRUE(endKeptServers());
    for (const Call step : {Call::kOpenPoller, Call::kStartWaiter, Call::kStartThread}) {
        SCOPED_TRACE(static_cast<int>(step));
        auto& server = makeServer<PlainServer>();
        ASSERT_TRUE(eventually([] { return threads::parkedThreadCount() == 0; }));
        const std::size_t threadsBefore = threads::liveThreadCount();
        const int handles = testos::openHandleCount();
        faults::inject(step, 0, 1, testos::plainError());  // the waiter's is the first thread
        testos::setLastSocketError(0);
        EXPECT_FALSE(server.start(0, "127.0.0.1"));
        EXPECT_EQ(testos::lastSocketError(), testos::plainError());
        faults::clear();
        EXPECT_EQ(server.running, 0);
        EXPECT_EQ(server.listenSocket, INVALID_SOCKET);
        EXPECT_EQ(testos::openHandleCount(), handles);
        EXPECT_EQ(threads::liveThreadCount(), threadsBefore);
        EXPECT_TRUE(server.waitForConnections(0));

        ASSERT_TRUE(server.start(0, "127.0.0.1"));
        EXPECT_TRUE(answers404(server.boundPort()));
        server.stop();
        EXPECT_TRUE(server.waitForConnections(5000));
        // Its loops retire: the next row's server starts threads of its own.
        ASSERT_TRUE(eventually(
            [&] { return threads::liveThreadCount() == threadsBefore + kWaiterThreads; }));
    }
}

TEST_F(Faults, StartWithFewerAcceptLoopsThanItAskedForServesAndStops) {
    auto& server = makeServer<PlainServer>();
    // The waiter and the first loop start, no other.
    faults::inject(Call::kStartThread, 2, -1, testos::plainError());
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    faults::clear();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(answers404(server.boundPort())) << i;
    server.stop();
    EXPECT_EQ(server.running, 0);
    EXPECT_EQ(server.listenSocket, INVALID_SOCKET);
}

// An accept loop whose own set of sockets cannot be had, or cannot hold the
// listener, accepts as a plain wait and leaves its drains to the waiter:
// it serves, closes in order, counts each connection until its close and
// stops.
TEST_F(Faults, AnAcceptLoopWithoutASetOfItsOwnServesAndStops) {
    for (const Call call : {Call::kOpenPoller, Call::kWatchListener}) {
        SCOPED_TRACE(static_cast<int>(call));
        auto& server = startOnLoopback<PlainServer>();  // the waiter has its set
        server.stop();
        faults::inject(call, 0, -1, testos::plainError());
        ASSERT_TRUE(server.start(0, "127.0.0.1"));
        for (int i = 0; i < 5; ++i) {
            LoopbackClient client(server.boundPort());
            ASSERT_TRUE(client.send("GET /plain HTTP/1.1\r\n\r\n"));
            const Received reply = client.readToEnd();
            EXPECT_EQ(reply.bytes, kNotFoundReply) << i;
            EXPECT_TRUE(reply.closed);
            EXPECT_FALSE(server.waitForConnections(0));  // it waits for the client's close
            client.close();
            EXPECT_TRUE(server.waitForConnections(5000));
        }
        EXPECT_GE(faults::calls(call), 1);
        // With no set to serve meanwhile, a shortage pause is a plain sleep.
        faults::inject(Call::kAccept, 0, 2, testos::acceptErrors().exhausted);
        EXPECT_TRUE(answers404(server.boundPort()));
        faults::clear();
        server.stop();
        EXPECT_EQ(server.running, 0);
    }
}

TEST_F(Faults, AcceptErrorsThatPassAreRetriedAndTheLoopGoesOn) {
    const testos::AcceptErrors errors = testos::acceptErrors();
    auto& server = startOnLoopback<PlainServer>(quickLimits());
    const std::size_t loops = threads::liveThreadCount();
    for (const int error : {errors.retryAtOnce, errors.exhausted, errors.exhaustedAlso}) {
        SCOPED_TRACE(error);
        faults::inject(Call::kAccept, 0, 3, error);
        EXPECT_TRUE(answers404(server.boundPort()));  // wakes a loop, which meets the errors next
        faults::clear();                              // spent, or the next row would meet it
        EXPECT_TRUE(answers404(server.boundPort()));
        EXPECT_EQ(server.running, 1);
        retireThreads(server, loops);  // and the loop that met them still runs
    }
}

// A connection attempt, which wakes every loop waiting for one; on Windows
// nothing else does before the wait's fall-back (60 s in test builds).
void wakeTheLoops(std::uint16_t port) { LoopbackClient(port).send("GET /wake HTTP/1.1\r\n"); }

// Every loop of `server` has ended, having found its listener gone.
bool loopsEnded(Brellind& server, std::uint16_t port) {
    return eventually([&] {
        wakeTheLoops(port);
        return server.running == 0;
    });
}

// An accept error that every call meets, of each kind the loops retry: how
// many accepts the loops may make in all while it lasts, and whether they cut
// the connections without a request line to make room.
struct PersistentAcceptError {
    const char* name;
    int error;
    bool cuts;  // only a shortage of descriptors or memory calls for room
};

// Each loop (four at most) retries a connection's failure at once 8 times in a
// row, and after that, or after any other failure, pauses 5 ms, doubling to
// 1 s: about 70 accepts in 2 s in all. A loop that does not pause makes
// hundreds of thousands.
constexpr auto kErrorLasts = 2s;
constexpr int kMostAccepts = 200;

TEST_F(Faults, PersistentAcceptErrorsArePacedAndEndNoLoop) {
    const testos::AcceptErrors errors = testos::acceptErrors();
    const PersistentAcceptError rows[] = {
        {"a connection's own failure", errors.retryAtOnce, false},
        {"the network down", errors.networkDown, false},
        {"out of descriptors", errors.exhausted, true},
    };
    brellind::TimeLimits limits = quickLimits();
    limits.pressureRequestMs = 100;
    // Both counts below are the process's: another server's loops would
    // meet the error as well, and its threads come and go.
    ASSERT_TRUE(endKeptServers());
    ASSERT_EQ(threads::liveThreadCount(), 0u);
    std::size_t waiters = 0;  // one for each row's server, which outlives its stop
    for (const PersistentAcceptError& row : rows) {
        SCOPED_TRACE(row.name);
        // A server of its own, whose loops have not paused yet.
        ASSERT_TRUE(eventually([&] { return threads::liveThreadCount() == waiters; }));
        auto& server = startOnLoopback<PlainServer>(limits);
        ++waiters;
        const std::size_t loops = threads::liveThreadCount();
        LoopbackClient idle(server.boundPort());
        ASSERT_TRUE(idle.send("GET /never-ends"));
        ASSERT_TRUE(eventually([&] { return !server.waitForConnections(0); }));  // accepted

        faults::inject(Call::kAccept, 0, -1, row.error);
        LoopbackClient waits(server.boundPort());  // wakes a loop, which meets the error next
        std::this_thread::sleep_for(kErrorLasts);
        const int accepts = faults::calls(Call::kAccept);
        faults::clear();
        EXPECT_GT(accepts, 0);
        EXPECT_LE(accepts, kMostAccepts);
        EXPECT_EQ(idle.staysSilent(10ms), !row.cuts);

        idle.close();
        waits.close();
        EXPECT_TRUE(answers404(server.boundPort()));
        EXPECT_EQ(server.running, 1);
        retireThreads(server, loops);  // every loop still runs
        server.stop();
    }
}

// Connections the system has completed and queued when the stop comes are
// taken and answered, not reset with the listener. Here the loops meet a
// shortage at every accept and pause, longer each time, so that the
// clients wait in the queue, as they do behind busy loops under load; the
// stop comes while the loops still pause.
TEST_F(Faults, AStopAnswersTheConnectionsQueuedOnTheListener) {
    ASSERT_TRUE(endKeptServers());  // another server's loops would meet the error too
    auto& server = startOnLoopback<PlainServer>(quickLimits());
    faults::inject(Call::kAccept, 0, -1, testos::acceptErrors().exhausted);
    constexpr int kQueued = 20;
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < kQueued; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>(server.boundPort()));
        ASSERT_TRUE(clients.back()->send("GET /queued HTTP/1.1\r\n\r\n")) << i;
    }
    // Each loop has met the shortage and paused: five pauses double to 80 ms.
    constexpr auto kPausesGrown = 300ms;
    std::this_thread::sleep_for(kPausesGrown);
    EXPECT_GT(faults::calls(Call::kAccept), 0);
    faults::clear();
    server.stop();
    for (int i = 0; i < kQueued; ++i) {
        const Received reply = clients[static_cast<std::size_t>(i)]->readToEnd();
        EXPECT_EQ(reply.bytes, kNotFoundReply) << i;
        EXPECT_FALSE(reply.reset) << i;
    }
    EXPECT_TRUE(server.waitForConnections(5000));
}

// Where neither a set nor the waiter could take an intake, a thread of its
// own waits for it: the stop's grace ends that wait too, with no answer.
TEST_F(Faults, AStopsGraceEndsAnIntakeOnAThreadOfItsOwn) {
    ASSERT_TRUE(endKeptServers());  // the count of watches is the process's
    brellind::TimeLimits limits = quickLimits();
    limits.requestMs = 60000;
    auto& server = startOnLoopback<PlainServer>(limits);
    server.setStopGraceMs(100);
    faults::inject(Call::kWatch, 0, -1, testos::plainError());
    LoopbackClient client(server.boundPort());
    ASSERT_TRUE(client.send("GET /sl"));
    ASSERT_TRUE(eventually([] { return faults::calls(Call::kWatch) >= kWatchesToReachTheWaiter; }));
    faults::clear();
    server.stop();
    EXPECT_TRUE(server.waitForConnections(15000));
    EXPECT_TRUE(closesWithoutReply(client));
}

// Out of descriptors, Linux fails an accept for want of one before it
// looks at the listening socket, even one the stop has shut down: the
// loops would wait out the shortage for as long as it lasts.
TEST_F(Faults, StopEndsEveryLoopWhileAcceptRunsOutOfDescriptors) {
    auto& server = startOnLoopback<PlainServer>(quickLimits());
    faults::inject(Call::kAccept, 0, -1, testos::acceptErrors().exhausted);
    LoopbackClient waking(server.boundPort());
    // The accepts' own timeout (drainIdleMs) brings every loop to the
    // shortage in this time.
    std::this_thread::sleep_for(3 * std::chrono::milliseconds(quickLimits().drainIdleMs));
    auto stopping = std::async(std::launch::async, [&] { server.stop(); });
    const bool stopped = stopping.wait_for(10s) == std::future_status::ready;
    faults::clear();  // the shortage ends, and with it a stop that waited for it
    stopping.get();
    EXPECT_TRUE(stopped) << "the stop waited for the shortage to end";
    EXPECT_EQ(server.running, 0);
    EXPECT_EQ(server.listenSocket, INVALID_SOCKET);
}

// A loop that waits out a shortage of descriptors goes on with its own
// connections meanwhile: the listener leaves its set for the pause, and a
// drain whose client closes ends at once, not at the pause's end (up to a
// second), when its descriptor is needed most.
TEST_F(Faults, ALoopThatWaitsOutAShortageKeepsServingItsOwnConnections) {
    constexpr int kDrains = 4;
    // Backoff pauses add up to about this before each lasts its whole second.
    constexpr auto kLongestPauses = 2500ms;
    // Each close comes just after an accept met the shortage, a second's
    // pause before the next: the drain must end well within it, and a
    // loop that slept through the pause would take nearly all of it.
    constexpr auto kNextAccept = 3s;
    constexpr auto kDrainEnds = 700ms;
    brellind::TimeLimits limits;
    limits.drainIdleMs = 20000;  // only the client's close ends a drain
    limits.drainTotalMs = 20000;
    // One loop, so that the loop which meets the shortage holds the drains.
    ASSERT_TRUE(testos::keepToOneCore());
    auto& server = startOnLoopback<RecordingServer>(limits);
    testos::restoreCores();
    const std::uint16_t port = server.boundPort();
    std::vector<std::unique_ptr<LoopbackClient>> draining;
    for (int i = 0; i < kDrains; ++i) {
        draining.push_back(std::make_unique<LoopbackClient>(port));
        ASSERT_TRUE(draining.back()->send("GET /answered HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(draining.back()->readToEnd().bytes, kNotFoundReply);
    }
    const std::vector<SeenRequest> seen = server.seen();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kDrains));

    faults::inject(Call::kAccept, 0, -1, testos::acceptErrors().exhausted);
    LoopbackClient waiting(port);  // the loop meets the shortage, again and again
    std::this_thread::sleep_for(kLongestPauses);
    for (int i = 0; i < kDrains; ++i) {
        SCOPED_TRACE(i);
        const int accepts = faults::calls(Call::kAccept);
        ASSERT_TRUE(
            eventually([&] { return faults::calls(Call::kAccept) > accepts; }, kNextAccept));
        // Once the client's close is in, the server's socket is no longer
        // connected, whether or not it was closed: the descriptor tells.
        // The test opens none meanwhile that could take its number.
        draining[i]->close();
        EXPECT_TRUE(eventually([&] { return !descriptorOpen(seen[i].socket); }, kDrainEnds));
    }
    faults::clear();
    waiting.close();
    EXPECT_TRUE(answers404(port));
    server.stop();
}

// A loop whose set cannot take the listener back after a shortage pause
// goes on without a set, in a plain accept, and serves as before.
TEST_F(Faults, ALoopWhoseSetCannotTakeTheListenerBackAfterAPauseGoesOnWithoutIt) {
    // The pause the shortage starts with: the first failure's.
    constexpr auto kFirstPause = 5ms;
    ASSERT_TRUE(testos::keepToOneCore());
    auto& server = startOnLoopback<PlainServer>(quickLimits());
    testos::restoreCores();
    const std::uint16_t port = server.boundPort();
    faults::inject(Call::kWatchListener, 0, -1, testos::plainError());
    faults::inject(Call::kAccept, 0, 1, testos::acceptErrors().exhausted);
    LoopbackClient first(port);  // meets the shortage; answered once it has passed
    ASSERT_TRUE(first.send("GET /first HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(first.readToEnd().bytes, kNotFoundReply);
    std::this_thread::sleep_for(kFirstPause);
    EXPECT_GE(faults::calls(Call::kWatchListener), 1);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(answers404(port)) << i;
    faults::clear();
    server.stop();
}

// A server with one accept loop, no thread to be had for another, and
// requests for /held held in their handler.
RecordingServer& oneLoopAndNoThread() {
    EXPECT_TRUE(testos::keepToOneCore());
    auto& server = startOnLoopback<RecordingServer>(quickLimits());
    testos::restoreCores();
    faults::inject(Call::kStartThread, 0, -1, testos::plainError());
    EXPECT_TRUE(eventually([] { return threads::parkedThreadCount() == 0; }));
    server.hold(true, "/held");
    return server;
}

// With the one accept loop in a handler that blocks and no thread to be had
// for another, the waiter accepts in its place: a new connection waits in
// the waiter for its request, and is closed when no thread can serve it;
// once threads can be had again, the next is answered. (Where the held
// request came too late for the loop to serve it itself, as under Wine at
// times, it waited in the waiter and got no thread: then it is the one
// closed, and the free loop answers the next.)
TEST_F(Faults, WithTheLoopsHeldAndNoThreadTheWaiterAcceptsInTheirPlace) {
    auto& server = oneLoopAndNoThread();
    const std::uint16_t port = server.boundPort();
    LoopbackClient held(port);  // the loop serves it itself, and blocks
    ASSERT_TRUE(held.send("GET /held HTTP/1.1\r\n\r\n"));
    if (!server.waitForRequests(1, 2s)) {
        EXPECT_TRUE(closesWithoutReply(held));
        faults::clear();
        EXPECT_TRUE(answers404(port));
        return;
    }

    LoopbackClient late(port);
    ASSERT_TRUE(late.send("GET /late HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(closesWithoutReply(late));
    EXPECT_GE(faults::calls(Call::kStartThread), 1);
    // Nor a record for the next: it is closed at once.
    faults::inject(Call::kConnectionRecord, 0, 1, testos::plainError());
    LoopbackClient unrecorded(port);
    EXPECT_TRUE(closesWithoutReply(unrecorded));
    EXPECT_GE(faults::calls(Call::kConnectionRecord), 1);

    faults::clear();
    server.hold(false);
    EXPECT_EQ(held.readToEnd().bytes, kNotFoundReply);
    EXPECT_TRUE(answers404(port));
}

// A stop while the one accept loop serves a handler that blocks, with no
// thread to be had for another, ends the listening at once: stop returns
// without waiting for the handler, the port refuses connections, and the
// held request is still answered.
TEST_F(Faults, AStopWhileEveryLoopServesEndsTheListeningAtOnce) {
    auto& server = oneLoopAndNoThread();
    const std::uint16_t port = server.boundPort();
    LoopbackClient held(port);
    ASSERT_TRUE(held.send("GET /held HTTP/1.1\r\n\r\n"));
    // Late enough to wait in the waiter, it gets no thread (Wine, at times).
    if (!server.waitForRequests(1, 2s)) GTEST_SKIP() << "the loop did not serve the request itself";

    auto stopped = std::async(std::launch::async, [&] { server.stop(); });
    // Well before the handler is let go (ten seconds).
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(server.running, 0);
    LoopbackClient refused;
    EXPECT_FALSE(refused.connectTo(port));

    faults::clear();
    server.hold(false);
    EXPECT_EQ(held.readToEnd().bytes, kNotFoundReply);
    stopped.wait();
    EXPECT_TRUE(server.waitForConnections(5000));
}

// A listener found gone may be another's socket by now, under the number of
// ours: the loops end without closing it. Here it is still ours, so the
// test closes it, and the port can be had again.
TEST_F(Faults, AnUnusableListenerEndsEveryLoopAndIsLeftOpen) {
    auto& server = startOnLoopback<PlainServer>(quickLimits());
    const std::uint16_t port = server.boundPort();
    const SOCKET listener = server.listenSocket;
    EXPECT_TRUE(answers404(port));
    faults::inject(Call::kAccept, 0, -1, testos::acceptErrors().listenerGone);
    EXPECT_TRUE(loopsEnded(server, port));
    EXPECT_EQ(server.listenSocket, INVALID_SOCKET);
    EXPECT_TRUE(testos::socketOpen(listener));
    server.stop();  // nothing left to stop
    faults::clear();
    testos::closeSocket(listener);
    ASSERT_TRUE(server.start(port, "127.0.0.1"));  // the port was let go
    EXPECT_TRUE(answers404(port));
}

// Windows says "not listening" (WSAEINVAL) for a socket that is not, and
// Wine also when its server has no descriptor left for a connection. The
// loops take it for exhaustion only while their socket still listens where
// start bound it.
TEST_F(Faults, NotListeningIsExhaustionOnlyWhileTheListenerIsStillOurs) {
    const int notListening = testos::acceptErrors().notListening;
    if (notListening == 0) GTEST_SKIP() << "on this platform it always means the listener is gone";
    auto& server = startOnLoopback<PlainServer>(quickLimits());
    const std::uint16_t port = server.boundPort();
    const SOCKET listener = server.listenSocket;
    const std::size_t loops = threads::liveThreadCount();

    faults::inject(Call::kAccept, 0, 3, notListening);
    EXPECT_TRUE(answers404(port));  // the loops meet the errors, pause and go on
    faults::clear();
    EXPECT_TRUE(answers404(port));
    EXPECT_EQ(server.running, 1);
    retireThreads(server, loops);  // no loop ended

    // The same error from a socket that no longer listens.
    faults::inject(Call::kAccept, 0, -1, notListening);
    faults::inject(Call::kListenerCheck, 0, -1, notListening);
    EXPECT_TRUE(loopsEnded(server, port));
    EXPECT_EQ(server.listenSocket, INVALID_SOCKET);
    EXPECT_TRUE(testos::socketOpen(listener));
    faults::clear();
    testos::closeSocket(listener);
    ASSERT_TRUE(server.start(port, "127.0.0.1"));
    EXPECT_TRUE(answers404(port));
}

// The platform's rule itself, on real sockets: an accept on a socket that
// does not listen ends the loop, wherever the error is also exhaustion.
TEST_F(Faults, AnAcceptOnASocketThatDoesNotListenReportsTheListenerGone) {
    std::uint16_t port = 0;
    const testos::Socket bound = testos::boundOnLoopback(&port);
    ASSERT_NE(bound, testos::kNoSocket);
    net::AcceptWait* wait = net::openAcceptWait(bound);
    ASSERT_NE(wait, nullptr);
    net::AcceptFailure failure = net::AcceptFailure::kNone;
    EXPECT_EQ(net::acceptConnection(wait, &failure), INVALID_SOCKET);
    EXPECT_EQ(failure, net::AcceptFailure::kListenerGone);
    // Ended for good: the next call does not wait either.
    EXPECT_EQ(net::acceptConnection(wait, &failure), INVALID_SOCKET);
    EXPECT_EQ(failure, net::AcceptFailure::kListenerGone);
    net::closeAcceptWait(wait);
    EXPECT_TRUE(testos::socketOpen(bound));
    testos::closeSocket(bound);
}

// One failure in the way of a connection, and what its client sees.
struct ConnectionFault {
    const char* name;
    Call call;
    bool beforeReply;  // true: closed without a reply; false: reset under the reply
    // The request goes only once the connection is accepted: it waits in
    // the waiter then, which needs a thread to serve it when it comes.
    bool sentLate;
};

const ConnectionFault kConnectionFaults[] = {
    {"no record for the connection", Call::kConnectionRecord, true, false},
    {"no thread for the connection", Call::kStartThread, true, true},
    {"the request cannot be received", Call::kReceive, true, false},
    {"the request cannot be received in the waiter", Call::kReceive, true, true},
    {"the reply cannot be sent", Call::kSend, false, false},
};

// Connects a client that sends nothing yet, and waits until the server
// holds it in the waiter.
std::unique_ptr<LoopbackClient> waitingClient(std::uint16_t port) {
    faults::inject(Call::kWatch, 0, 0, 0);  // counts, fails none
    auto client = std::make_unique<LoopbackClient>(port);
    EXPECT_TRUE(eventually([] { return faults::calls(Call::kWatch) >= kWatchesToReachTheWaiter; }));
    return client;
}

TEST_F(Faults, AFailedConnectionIsEndedAndTheNextIsServed) {
    auto& server = startOnLoopback<PlainServer>(quickLimits());
    const std::size_t loops = threads::liveThreadCount();
    ASSERT_TRUE(answers404(server.boundPort()));
    for (const ConnectionFault& fault : kConnectionFaults) {
        SCOPED_TRACE(fault.name);
        retireThreads(server, loops);  // the hand-over must start a thread
        const int handles = testos::openHandleCount();
        std::unique_ptr<LoopbackClient> client;
        if (fault.sentLate) {
            client = waitingClient(server.boundPort());
            faults::inject(fault.call, 0, 1, testos::plainError());
        } else {
            faults::inject(fault.call, 0, 1, testos::plainError());
            client = std::make_unique<LoopbackClient>(server.boundPort());
        }
        ASSERT_TRUE(client->send("GET /faulty HTTP/1.1\r\n\r\n"));
        const Received reply = client->readToEnd();
        if (fault.beforeReply) {
            EXPECT_TRUE(reply.bytes.empty()) << reply.bytes;
        }
        EXPECT_TRUE(reply.closed || reply.reset);
        if (!fault.beforeReply && !testos::resetsReadAsEnd()) {
            EXPECT_TRUE(reply.reset);
        }
        client.reset();
        EXPECT_TRUE(eventually([&] { return testos::openHandleCount() <= handles; }));
        faults::clear();  // spent, or the next row would meet it
        EXPECT_TRUE(answers404(server.boundPort()));
        EXPECT_EQ(server.running, 1);
    }
}

// Threads held on routines of the test's own until released. The
// facility never frees a slot: threads that retired in earlier tests of the
// process leave theirs spare, and the next launches take those, or a parked
// thread, before they make a slot and its wake-up.
class HeldThreads {
public:
    HeldThreads() = default;
    HeldThreads(const HeldThreads&) = delete;
    HeldThreads& operator=(const HeldThreads&) = delete;
    ~HeldThreads() { release(); }

    // Holds a thread for every parked one and every spare slot: launches
    // until a launch needs a new wake-up, so that the next one needs one
    // too. False when a launch fails, or none needed a wake-up in
    // kMostLaunches.
    bool takeEverySpareSlot() {
        faults::inject(Call::kNewWakeup, 0, 0, 0);  // counts, fails none
        for (int launched = 0; launched < kMostLaunches; ++launched) {
            auto* argument = new std::shared_ptr<Gate>(gate_);
            {
                const std::lock_guard<std::mutex> lock(gate_->mutex);
                ++gate_->running;
            }
            if (!threads::launchDetached(hold, argument)) {
                delete argument;
                const std::lock_guard<std::mutex> lock(gate_->mutex);
                --gate_->running;
                return false;
            }
            if (faults::calls(Call::kNewWakeup) >= 1) return true;
        }
        return false;
    }

    // Lets every held thread go, and waits until their routines are done.
    void release() {
        std::unique_lock<std::mutex> lock(gate_->mutex);
        gate_->open = true;
        gate_->changed.notify_all();
        EXPECT_TRUE(gate_->changed.wait_for(lock, kMostHeld, [&] { return gate_->running == 0; }));
    }

private:
    // More than any earlier test of the process has threads at once.
    static constexpr int kMostLaunches = 1000;
    // A failed test lets its threads go in this time at the latest.
    static constexpr std::chrono::seconds kMostHeld{30};

    // Shared with every held routine, which may outlive a failed test.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        int running = 0;
    };

    static std::uint32_t hold(void* argument) {
        const std::unique_ptr<std::shared_ptr<Gate>> own(
            static_cast<std::shared_ptr<Gate>*>(argument));
        Gate& gate = **own;
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.changed.wait_for(lock, kMostHeld, [&] { return gate.open; });
        --gate.running;
        gate.changed.notify_all();
        return 0;
    }

    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(Faults, NoWakeUpForANewThreadEndsThatConnection) {
    // The request goes once the connection waits in the waiter, which then
    // needs a thread for it: with every parked thread and spare slot held,
    // a new slot, and the slot its wake-up.
    auto& server = startOnLoopback<PlainServer>(quickLimits());
    auto client = waitingClient(server.boundPort());
    HeldThreads held;
    ASSERT_TRUE(held.takeEverySpareSlot());
    faults::inject(Call::kNewWakeup, 0, 1, testos::plainError());
    ASSERT_TRUE(client->send("GET /first HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(closesWithoutReply(*client));
    EXPECT_EQ(faults::calls(Call::kNewWakeup), 1);
    held.release();
    EXPECT_TRUE(answers404(server.boundPort()));
}

// Where a request start waits when no memory can be had to keep it.
enum class KeptAt { kAccept, kLoopSet, kWaiter };

struct RequestBufferCase {
    const char* name;
    KeptAt at;
};

const RequestBufferCase kRequestBufferCases[] = {
    {"its first part came before the accept", KeptAt::kAccept},
    {"its first part came in the accept loop's set", KeptAt::kLoopSet},
    {"its first part came in the waiter", KeptAt::kWaiter},
};

// A request start that comes in parts waits in a buffer of the
// connection's own. With no memory for it, that connection is closed
// without a reply, wherever it waits, and the next is answered.
TEST_F(Faults, NoMemoryToKeepAPartialRequestStartEndsThatConnection) {
    // Each accept fails this often, for want of a descriptor, while a
    // client's first part comes: the loop pauses 5, 10 and 20 ms.
    constexpr int kAcceptsHeldOff = 3;
    auto& server = startOnLoopback<PlainServer>(quickLimits());
    const std::uint16_t port = server.boundPort();
    for (const RequestBufferCase& row : kRequestBufferCases) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<LoopbackClient> client;
        if (row.at == KeptAt::kWaiter) client = waitingClient(port);
        faults::inject(Call::kRequestBuffer, 0, -1, testos::plainError());
        if (row.at == KeptAt::kAccept) {
            faults::inject(Call::kAccept, 0, kAcceptsHeldOff, testos::acceptErrors().exhausted);
        }
        if (row.at == KeptAt::kLoopSet) faults::inject(Call::kWatch, 0, 0, 0);  // counts only
        if (row.at != KeptAt::kWaiter) client = std::make_unique<LoopbackClient>(port);
        if (row.at == KeptAt::kLoopSet) {
            ASSERT_TRUE(eventually([] { return faults::calls(Call::kWatch) >= 1; }));
        }
        ASSERT_TRUE(client->send("GET /par"));
        EXPECT_TRUE(closesWithoutReply(*client));
        EXPECT_GE(faults::calls(Call::kRequestBuffer), 1);
        faults::clear();
        EXPECT_TRUE(answers404(port));
    }
}

// While a handler blocks, a loop hands each request it takes in whole to a
// thread of its own, in a buffer of the connection's own: with no memory
// for that buffer, the connection is closed without a reply, and the held
// handler and the next connection are answered.
TEST_F(Faults, NoMemoryToHandARequestToAThreadEndsThatConnection) {
    // The waiter sees the held handler block at its next look, a few
    // milliseconds on; until then a loop may serve a probe itself.
    constexpr int kProbes = 250;
    constexpr auto kBetweenProbes = 20ms;
    auto& server = startOnLoopback<RecordingServer>(quickLimits());
    const std::uint16_t port = server.boundPort();
    server.hold(true, "/held");
    LoopbackClient held(port);
    ASSERT_TRUE(held.send("GET /held HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(server.waitForRequests(1));
    faults::inject(Call::kRequestBuffer, 0, -1, testos::plainError());
    bool closed = false;
    for (int probe = 0; probe < kProbes && !closed; ++probe) {
        LoopbackClient client(port);
        ASSERT_TRUE(client.send("GET /whole HTTP/1.1\r\n\r\n"));
        const Received reply = client.readToEnd();
        closed = reply.bytes.empty() && (reply.closed || reply.reset);
        if (!closed) {
            EXPECT_EQ(reply.bytes, kNotFoundReply);
            std::this_thread::sleep_for(kBetweenProbes);
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(faults::calls(Call::kRequestBuffer), 1);
    faults::clear();
    server.hold(false);
    EXPECT_EQ(held.readToEnd().bytes, kNotFoundReply);
    EXPECT_TRUE(answers404(port));
}

// With no thread to be had while handlers block, a new connection is
// answered by a loop that is free or closed at once, with room made, never
// left in the listen queue until a handler returns, whatever the handlers
// hold: loops, threads of their own, or both. And the accepting goes on.
TEST_F(Faults, NoThreadWhileHandlersBlockClosesNewConnectionsAndAcceptingGoesOn) {
    // More than the loops there can be, so that every loop may be held.
    constexpr std::size_t kHeld = 8;
    // Far below the time the handlers are held (ten seconds).
    constexpr auto kAnsweredOrClosed = 5s;
    auto& server = startOnLoopback<RecordingServer>(quickLimits());
    const std::uint16_t port = server.boundPort();
    server.hold(true, "/held");
    std::vector<std::unique_ptr<LoopbackClient>> held;
    for (std::size_t i = 0; i < kHeld; ++i) {
        held.push_back(std::make_unique<LoopbackClient>(port));
        ASSERT_TRUE(held.back()->send("GET /held HTTP/1.1\r\n\r\n"));
    }
    ASSERT_TRUE(server.waitForRequests(kHeld));
    faults::inject(Call::kStartThread, 0, -1, testos::plainError());
    ASSERT_TRUE(eventually([] { return threads::parkedThreadCount() == 0; }));

    LoopbackClient late(port);
    ASSERT_TRUE(late.send("GET /free HTTP/1.1\r\n\r\n"));
    const Received reply = late.readToEnd(kAnsweredOrClosed);
    EXPECT_TRUE(reply.closed || reply.reset) << "left waiting while the handlers hold";
    EXPECT_TRUE(reply.bytes.empty() || reply.bytes == kNotFoundReply) << reply.bytes;

    faults::clear();
    server.hold(false);
    for (auto& client : held) EXPECT_EQ(client->readToEnd().bytes, kNotFoundReply);
    EXPECT_TRUE(answers404(port));
}

// Where the waiter's side of a wait fails: when the connection enters it
// for its request or for the drain, or when it is to be watched again
// after some bytes came.
enum class Stage { kIntake, kIntakeAgain, kDrain, kDrainAgain };

struct WaiterFault {
    const char* name;
    Call call;
    int skips;  // calls of it that succeed before the one that fails
    Stage stage;
    // The request comes once the connection waits in the waiter, so that a
    // thread of its own serves it and the waiter takes its drain; one that
    // comes at once waits, if at all, in the accept loop's set, and the
    // loop serves it and keeps the drain there, giving either wait to the
    // waiter when that set fails. A machine slow enough to keep the
    // partial request of the loop's intake row from it for a while would
    // meet the waiter's row instead, with the same outcome; so would a
    // request a loop hands to a thread of its own (a drain from a loop row
    // then meets only the waiter's failure).
    bool late;
    int times = 1;  // calls of it that fail after those
};

const WaiterFault kWaiterFaults[] = {
    {"intake in the loop's set: the set refuses the socket", Call::kWatch, 0, Stage::kIntake,
     false},
    {"intake in the loop's set: it cannot be watched again", Call::kRewatch, 0, Stage::kIntakeAgain,
     false},
    {"intake in the waiter: the set refuses the socket", Call::kWatch, 1, Stage::kIntake, true},
    {"intake in the waiter: the waiter cannot be woken", Call::kWakePoller, 0, Stage::kIntake,
     true},
    {"intake in the waiter: it cannot be watched again", Call::kRewatch, 0, Stage::kIntakeAgain,
     true},
    {"drain in the loop's set: the set refuses the socket", Call::kWatch, 0, Stage::kDrain, false},
    {"drain in the loop's set: it cannot be watched again", Call::kRewatch, 0, Stage::kDrainAgain,
     false},
    {"drain from the loop: neither its set nor the waiter takes the socket", Call::kWatch, 0,
     Stage::kDrain, false, 2},
    {"drain in the waiter: the set refuses the socket", Call::kWatch, 0, Stage::kDrain, true},
    {"drain in the waiter: the waiter cannot be woken", Call::kWakePoller, 0, Stage::kDrain, true},
    {"drain in the waiter: it cannot be watched again", Call::kRewatch, 0, Stage::kDrainAgain,
     true},
};

// Declines every request, and makes the call given fail `times` times,
// just after its handler: in the drain that follows.
class FaultAfterHandler : public Brellind {
public:
    bool onRequest(SOCKET, const char*, StringMap*) override {
        const int call = fault.exchange(-1);
        if (call >= 0) faults::inject(static_cast<Call>(call), 0, times, testos::plainError());
        return false;
    }
    std::atomic<int> fault{-1};
    std::atomic<int> times{1};
};

// A connection the waiter cannot take waits on a thread of its own, as it
// would with no waiter: it is answered and closed in order, and it counts
// until its socket is closed.
TEST_F(Faults, AWaitTheWaiterCannotTakeGoesOnOnAThreadOfItsOwn) {
    // Drain limits far longer than any step of a row, so that only the
    // client's close ends a drain, however slowly the machine runs.
    brellind::TimeLimits limits;
    limits.drainIdleMs = 5000;
    limits.drainTotalMs = 10000;
    auto& server = startOnLoopback<FaultAfterHandler>(limits);
    const std::uint16_t port = server.boundPort();
    for (const WaiterFault& row : kWaiterFaults) {
        SCOPED_TRACE(row.name);
        faults::clear();
        const bool intake = row.stage == Stage::kIntake || row.stage == Stage::kIntakeAgain;
        if (intake) {
            faults::inject(row.call, row.skips, row.times, testos::plainError());
        } else {
            server.times = row.times;
            server.fault = static_cast<int>(row.call);
        }
        if (row.stage != Stage::kIntake) faults::inject(Call::kWatch, 0, 0, 0);  // counts only
        const int watches = row.late ? kWatchesToReachTheWaiter : 1;
        LoopbackClient client(port);
        if (row.stage == Stage::kIntake) {
            ASSERT_TRUE(eventually([&] { return faults::calls(row.call) > row.skips; }));
        }
        if (row.stage == Stage::kIntakeAgain) {
            ASSERT_TRUE(eventually([&] { return faults::calls(Call::kWatch) >= watches; }));
            ASSERT_TRUE(client.send("GET /par"));
            ASSERT_TRUE(eventually([&] { return faults::calls(row.call) >= 1; }));
            ASSERT_TRUE(client.send("tial HTTP/1.1\r\n\r\n"));
        } else {
            // The waiter's report leaves the socket in its set: the drain's
            // watch must take it up again there.
            if (row.late && !intake) {
                ASSERT_TRUE(eventually([&] { return faults::calls(Call::kWatch) >= watches; }));
            }
            ASSERT_TRUE(client.send("GET /whole HTTP/1.1\r\n\r\n"));
        }
        const Received reply = client.readToEnd();
        EXPECT_EQ(reply.bytes, kNotFoundReply);
        EXPECT_TRUE(reply.closed);
        if (row.stage == Stage::kDrainAgain) {
            // The waiter reads what comes, then watches again. Bytes that
            // come before the connection reaches it are read on the way
            // there, so the client sends until the waiter has taken some.
            for (int sends = 0; sends < 50 && faults::calls(row.call) < 1; ++sends) {
                ASSERT_TRUE(client.send("more"));
                std::this_thread::sleep_for(20ms);
            }
        }
        if (!intake) {
            ASSERT_TRUE(eventually([&] { return faults::calls(row.call) >= 1; }));
        }
        EXPECT_FALSE(server.waitForConnections(0));  // it waits for the client's close
        client.close();
        EXPECT_TRUE(server.waitForConnections(5000));
    }
    faults::clear();
    EXPECT_TRUE(answers404(port));
}

// An intake on a thread of its own (neither the loop's set nor the waiter
// could take the socket) ends as soon as its client leaves, long before
// the intake limit, and the connection is counted out.
TEST_F(Faults, AnIntakeOnAThreadOfItsOwnEndsWhenItsClientLeaves) {
    brellind::TimeLimits limits = quickLimits();
    limits.requestMs = 60000;
    auto& server = startOnLoopback<PlainServer>(limits);
    faults::inject(Call::kWatch, 0, -1, testos::plainError());
    LoopbackClient leaving(server.boundPort());
    ASSERT_TRUE(leaving.send("GET /par"));
    ASSERT_TRUE(eventually([] { return faults::calls(Call::kWatch) >= kWatchesToReachTheWaiter; }));
    EXPECT_FALSE(server.waitForConnections(0));
    leaving.close();
    EXPECT_TRUE(server.waitForConnections(5000));
    faults::clear();
    EXPECT_TRUE(answers404(server.boundPort()));
}

// A drain that moves from the waiter to a thread of its own keeps the total
// limit it began under: it does not begin again there.
TEST_F(Faults, ADrainMovedToAThreadOfItsOwnEndsAtItsTotalLimit) {
    brellind::TimeLimits limits;
    limits.drainIdleMs = 300;
    limits.drainTotalMs = 3000;
    auto& server = startOnLoopback<PlainServer>(limits);
    // The waiter reads each byte the client sends and watches the socket
    // again: the 31st time, a second and a half in at least (well before
    // the total limit, even on a slow machine), it cannot.
    constexpr int kRewatchesBeforeTheMove = 30;
    faults::inject(Call::kRewatch, kRewatchesBeforeTheMove, 1, testos::plainError());
    LoopbackClient chatty(server.boundPort());
    ASSERT_TRUE(chatty.send("GET /chatty HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(chatty.readToEnd().bytes, kNotFoundReply);
    const auto answered = std::chrono::steady_clock::now();
    // Well within the idle limit: only the total limit ends the drain.
    while (!server.waitForConnections(0) && std::chrono::steady_clock::now() - answered < 6s) {
        chatty.send("x");
        std::this_thread::sleep_for(50ms);
    }
    const auto drainedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - answered)
                               .count();
    EXPECT_GE(faults::calls(Call::kRewatch), kRewatchesBeforeTheMove + 1);  // the drain did move
    EXPECT_GE(drainedMs, 2900);
    // Begun again on its thread, it would last 4500 ms at least: the bound
    // between leaves a loaded machine a second.
    EXPECT_LT(drainedMs, 4000);
}

// The last wake a server sends its waiter, to end it, is sent again until
// it goes: the destructor returns all the same.
TEST_F(Faults, TheWakeThatEndsTheWaiterIsSentAgainUntilItGoes) {
    class Ending : public Brellind {
    public:
        ~Ending() override {
            stop();
            waitForConnections(-1);
        }
    };
    constexpr int kFailedWakes = 3;
    {
        Ending server;
        server.limits = quickLimits();
        ASSERT_TRUE(server.start(0, "127.0.0.1"));
        EXPECT_TRUE(answers404(server.boundPort()));
        server.stop();
        ASSERT_TRUE(server.waitForConnections(5000));
        // The waiter is back in its wait by then, as a rule: one still on
        // its way there ends without a wake, which the count below allows.
        std::this_thread::sleep_for(100ms);
        faults::inject(Call::kWakePoller, 0, kFailedWakes, testos::plainError());
    }
    EXPECT_GE(faults::calls(Call::kWakePoller), 1);
}

// An unwatch whose cancel fails waits this long (the sets' settle time)
// for a routine that only the end of the receive brings, then goes on.
constexpr auto kCancelSettle = 2s;

// Long enough for a client to send its request start in parts after a
// loop's unwatch has waited out the settle time, on a loaded machine
// under Wine too.
constexpr std::chrono::milliseconds kSetFaultRequest = 8s;

// A drain's idle limit is also how long a loop's wait lasts when the
// listener's poll cannot begin.
brellind::TimeLimits setFaultLimits() {
    brellind::TimeLimits limits;
    limits.requestMs = static_cast<int>(kSetFaultRequest.count());
    limits.drainIdleMs = 1000;
    limits.drainTotalMs = 5000;
    return limits;
}

// Within this a client of setFaultLimits is answered or cut, however the
// failures held its connection up: the request limit, an unwatch's settle
// time in a loop and one in the waiter, and a loaded machine's margin.
constexpr std::chrono::milliseconds kEndsWithin = kSetFaultRequest + 2 * kCancelSettle + 5s;

// Declines every request. The one for kArmPath injects the failure set
// here from its handler, so that the drain after it is the first
// connection to meet it, and leaves its socket for the test to watch.
class ArmingServer : public Brellind {
public:
    static constexpr std::string_view kArmPath = "/arm";

    bool onRequest(SOCKET socket, const char* path, StringMap*) override {
        if (path == kArmPath) {
            faults::inject(call.load(), 0, times.load(), testos::plainError());
            armedOn = socket;
        }
        return false;
    }

    std::atomic<Call> call{Call::kCount};
    std::atomic<int> times{1};
    std::atomic<SOCKET> armedOn{INVALID_SOCKET};
};

// What a client whose request start is in sees: the answer, or, where the
// sets report nothing, a close without one at the request limit.
void expectAnsweredOrCut(LoopbackClient& client, bool answered) {
    const Received reply = client.readToEnd(kEndsWithin);
    EXPECT_EQ(reply.bytes, answered ? kNotFoundReply : "");
    EXPECT_TRUE(reply.closed || reply.reset);
}

// A client that sends its request start in two parts once its connection
// waits in the waiter: the loop that accepted it has unwatched it by then,
// and the waiter watches it again between the parts where reports come.
// Every other connection has ended first, so that the watches counted on
// the way are this one's, not a drain's.
void requestInParts(Brellind& server, bool reports) {
    ASSERT_TRUE(server.waitForConnections(static_cast<int>(kEndsWithin.count())));
    faults::inject(Call::kRewatch, 0, 0, 0);  // counts, fails none
    const auto client = waitingClient(server.boundPort());
    ASSERT_TRUE(client->send("GET /par"));
    if (reports) {
        ASSERT_TRUE(eventually([] { return faults::calls(Call::kRewatch) >= 1; }));
    }
    ASSERT_TRUE(client->send("tial HTTP/1.1\r\n\r\n"));
    expectAnsweredOrCut(*client, reports);
}

struct SetFault {
    const char* name;
    Call call;
    int times;  // -1: every call
    // Whether the sets still report while it lasts. With every wait
    // failing none does: the loops accept at each pause after a failed
    // wait and serve a request start that is in by then, and any other is
    // cut at the request limit.
    bool reports;
};

const SetFault kSetFaults[] = {
    {"a receive cannot begin once", Call::kBeginReceive, 1, true},
    {"a receive cannot begin a few times", Call::kBeginReceive, 3, true},
    {"no receive can begin", Call::kBeginReceive, -1, true},
    {"a cancel fails once", Call::kCancelReceive, 1, true},
    {"a cancel fails a few times", Call::kCancelReceive, 3, true},
    {"every cancel fails", Call::kCancelReceive, -1, true},
    {"a wait fails once", Call::kWaitForReports, 1, true},
    {"a wait fails a few times", Call::kWaitForReports, 3, true},
    {"every wait fails", Call::kWaitForReports, -1, false},
    {"the listener's poll cannot begin once", Call::kPollListener, 1, true},
    {"the listener's poll cannot begin a few times", Call::kPollListener, 3, true},
    {"the listener's poll never begins", Call::kPollListener, -1, true},
};

class SetFaults : public Faults, public ::testing::WithParamInterface<SetFault> {};

// A failure in a set's own calls ends no connection but those it must:
// what the sets held when it came is served or ends, clients are served
// while it lasts (but for those whose bytes only a report would bring, when
// no wait reports) and afterwards, every connection is counted out, and
// every receive's record is freed.
TEST_P(SetFaults, TheServerServesThroughItAndEndsEveryConnection) {
    if (!setsWaitOnReceives()) GTEST_SKIP() << kOnlyWindowsSets;
    receiveEvenForOneSocket();
    // Requests whole at the connect, sent one after the other.
    constexpr int kFreshClients = 4;
    // Clients whose request start comes in parts, each meeting the failure
    // in the loop that accepts it and in the waiter. Where no wait reports,
    // each is cut at the request limit: one shows it.
    constexpr int kLateClients = 3;
    // Time for the answered client's drain to begin before its close, so
    // that its wait, not the answer's last look, meets the failure.
    constexpr auto kLetTheDrainBegin = 50ms;
    const SetFault& row = GetParam();
    // Another server's sets would meet the failure too, and count its calls.
    ASSERT_TRUE(endKeptServers());
    const int recordsBefore = receivesHeld();
    auto& server = startOnLoopback<ArmingServer>(setFaultLimits());
    const std::uint16_t port = server.boundPort();
    ASSERT_TRUE(answers404(port));
    ASSERT_TRUE(server.waitForConnections(static_cast<int>(kEndsWithin.count())));

    // Held when the failure comes: a connection that waits in the waiter
    // for its request, and the one whose handler injects it, in its drain.
    auto held = waitingClient(port);
    server.call = row.call;
    server.times = row.times;
    {
        LoopbackClient arming(port);
        ASSERT_TRUE(arming.send("GET /arm HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(arming.readToEnd().bytes, kNotFoundReply);
        std::this_thread::sleep_for(kLetTheDrainBegin);
    }
    ASSERT_NE(server.armedOn.load(), INVALID_SOCKET);
    // The test opens no socket meanwhile that could take its number.
    EXPECT_TRUE(eventually([&] { return !descriptorOpen(server.armedOn); }, kEndsWithin));
    EXPECT_FALSE(server.waitForConnections(0));  // the held one
    ASSERT_TRUE(held->send("GET /held HTTP/1.1\r\n\r\n"));
    expectAnsweredOrCut(*held, row.reports);
    held.reset();

    // Where no wait reports, only a request start that is in at its accept
    // is served: the loops accept none until every fresh client's is in, so
    // that none of them loses the race to its accept.
    if (!row.reports) faults::inject(Call::kAccept, 0, -1, testos::acceptErrors().exhausted);
    std::vector<std::unique_ptr<LoopbackClient>> fresh;
    for (int i = 0; i < kFreshClients; ++i) {
        fresh.push_back(std::make_unique<LoopbackClient>(port));
        ASSERT_TRUE(fresh.back()->send("GET /fresh HTTP/1.1\r\n\r\n")) << i;
    }
    if (!row.reports) faults::inject(Call::kAccept, 0, 0, 0);  // counts, fails none
    int answered = 0;
    for (const auto& client : fresh) {
        const Received reply = client->readToEnd(kEndsWithin);
        EXPECT_TRUE(reply.closed || reply.reset);
        if (reply.bytes == kNotFoundReply) {
            ++answered;
        } else {
            EXPECT_EQ(reply.bytes, "");
        }
    }
    fresh.clear();
    EXPECT_EQ(answered, kFreshClients);
    const int lateClients = row.reports ? kLateClients : 1;
    for (int i = 0; i < lateClients; ++i) {
        SCOPED_TRACE(i);
        requestInParts(server, row.reports);
    }
    const int calls = faults::calls(row.call);
    faults::clear();
    EXPECT_GE(calls, row.times > 0 ? row.times : lateClients);

    EXPECT_TRUE(answers404(port));
    requestInParts(server, true);
    EXPECT_TRUE(server.waitForConnections(static_cast<int>(kEndsWithin.count())));
    EXPECT_TRUE(eventually([&] { return receivesHeld() == recordsBefore; }, kEndsWithin));
}

INSTANTIATE_TEST_SUITE_P(Table, SetFaults, ::testing::ValuesIn(kSetFaults), caseName<SetFault>);

// While every cancel fails, clients that connect and send nothing are cut
// all the same: at the request limit, and a settle time later for each
// unwatch on the way that could not cancel a receive. The receives they
// leave in flight end with the close of their sockets, whose routines
// free every record.
TEST_F(Faults, WhileCancelsFailSilentClientsAreCutAndEveryReceiveIsFreed) {
    if (!setsWaitOnReceives()) GTEST_SKIP() << kOnlyWindowsSets;
    receiveEvenForOneSocket();
    constexpr int kSilentClients = 3;
    constexpr int kRequestMs = 300;
    // Each client's unwatch in a loop and in the waiter waits out the
    // settle time, one client after another where one thread takes them all.
    constexpr auto kAllCutWithin = std::chrono::milliseconds(kRequestMs) +
                                   2 * kSilentClients * kCancelSettle + std::chrono::seconds(5);
    ASSERT_TRUE(endKeptServers());  // the count of records is the process's
    const int recordsBefore = receivesHeld();
    brellind::TimeLimits limits = quickLimits();
    limits.requestMs = kRequestMs;
    auto& server = startOnLoopback<ArmingServer>(limits);
    const std::uint16_t port = server.boundPort();
    faults::inject(Call::kCancelReceive, 0, -1, testos::plainError());
    std::vector<std::unique_ptr<LoopbackClient>> silent;
    for (int i = 0; i < kSilentClients; ++i) {
        silent.push_back(std::make_unique<LoopbackClient>(port));
        ASSERT_TRUE(silent.back()->connected()) << i;
    }
    for (int i = 0; i < kSilentClients; ++i) {
        EXPECT_TRUE(closesWithoutReply(*silent[static_cast<std::size_t>(i)], kAllCutWithin)) << i;
    }
    EXPECT_GE(faults::calls(Call::kCancelReceive), kSilentClients);
    silent.clear();
    EXPECT_TRUE(server.waitForConnections(5000));
    EXPECT_TRUE(eventually([&] { return receivesHeld() == recordsBefore; }, kAllCutWithin));
    faults::clear();
    EXPECT_TRUE(answers404(port));
}

// A stop while every cancel fails: the loops end with receives they could
// not cancel still in flight on their threads, for connections the waiter
// holds until the stop's grace cuts them. Every connection ends, and the
// stop returns; a record the system still held when its thread left is
// kept.
TEST_F(Faults, AStopWhileEveryCancelFailsEndsEveryConnectionAndFreesNoRecordTheSystemHolds) {
    if (!setsWaitOnReceives()) GTEST_SKIP() << kOnlyWindowsSets;
    receiveEvenForOneSocket();
    // Longer than the settle time a loop's close waits out for the receive
    // it could not cancel, so that the loops have ended by the cut.
    constexpr int kGraceMs = 6000;
    ASSERT_TRUE(endKeptServers());  // the count of records is the process's
    const int recordsBefore = receivesHeld();
    auto& server = startOnLoopback<ArmingServer>(setFaultLimits());
    const std::uint16_t port = server.boundPort();
    server.setStopGraceMs(kGraceMs);
    faults::inject(Call::kCancelReceive, 0, -1, testos::plainError());
    const auto silent = waitingClient(port);
    EXPECT_GE(faults::calls(Call::kCancelReceive), 1);
    server.stop();
    EXPECT_TRUE(closesWithoutReply(*silent, std::chrono::milliseconds(kGraceMs) + kEndsWithin));
    EXPECT_TRUE(server.waitForConnections(5000));
    // The receive whose cancel never worked ends with the connection's
    // close, after its loop's thread has left for good: its routine cannot
    // run there, so its record is kept, never freed while the system may
    // still write to it. Nothing else is held once the other receives that
    // close ended have had their routines, which a loaded machine may run a
    // little after the connection is counted out.
    EXPECT_TRUE(eventually([&] { return receivesHeld() <= recordsBefore + 1; }, 5s))
        << receivesHeld() << " records held, " << recordsBefore << " before";
}

}  // namespace
