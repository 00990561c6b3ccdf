// SPDX-License-Identifier: MIT
// The connection worker over real loopback connections: intake, dispatch,
// the 404 reply and both ways of closing.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "request_intake.h"
#include "send_all.h"
#include "support/case_name.h"
#include "support/test_server.h"
#include "thread_reuse.h"

using namespace brellind::detail;

namespace {

TEST(ConnectionWorker, BaseHandlerAnswersEveryPathWithExactly404) {
    auto& server = startOnLoopback<PlainServer>();
    for (const char* request : {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "POST /a?b=c HTTP/1.0\r\n\r\n",
                                "GET  HTTP/1.1\r\n", "x /y\n"}) {
        LoopbackClient client(server.boundPort());
        ASSERT_TRUE(client.send(request));
        const Received reply = client.readToEnd();
        EXPECT_EQ(reply.bytes, kNotFoundReply) << request;
        EXPECT_EQ(reply.bytes.size(), 26u);
        EXPECT_TRUE(reply.closed) << request;
    }
}

TEST(ConnectionWorker, LineWithoutPathGetsNoReplyButAnOrderlyClose) {
    auto& server = startOnLoopback<RecordingServer>();
    for (const char* request : {"GET\r\n\r\n", "\r\n", "GET?x=1 / HTTP/1.1\r\n"}) {
        LoopbackClient client(server.boundPort());
        ASSERT_TRUE(client.send(request));
        const Received reply = client.readToEnd();
        EXPECT_EQ(reply.bytes, "") << request;
        EXPECT_TRUE(reply.closed) << request;
        // Half-closed, not closed: what the client still sends is drained.
        EXPECT_TRUE(client.send("more"));
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(client.readToEnd().reset);
    }
    EXPECT_EQ(server.count(), 0u);
}

TEST(ConnectionWorker, HalfClosesThenClosesOnlyAfterTheClient) {
    auto& server = startOnLoopback<RecordingServer>();
    LoopbackClient client(server.boundPort());
    ASSERT_TRUE(client.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));

    const Received reply = client.readToEnd();
    EXPECT_EQ(reply.bytes, kNotFoundReply);
    ASSERT_TRUE(reply.closed);
    ASSERT_TRUE(server.waitForRequests(1));
    const SOCKET serverSide = server.seen()[0].socket;

    // The reply has ended, yet the server keeps its socket and drains what
    // the client sends: a request body, a later request.
    ASSERT_TRUE(client.send("body bytes and GET /again HTTP/1.1\r\n\r\n"));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(client.readToEnd().reset);
    EXPECT_TRUE(serverSocketOpen(serverSide, client.localPort()));
    EXPECT_EQ(server.count(), 1u);

    client.shutdownWrite();
    EXPECT_TRUE(eventually([&] { return !descriptorOpen(serverSide); }));
}

TEST(ConnectionWorker, RequestInSingleBytesMatchesTheWholeRequest) {
    auto& server = startOnLoopback<RecordingServer>();
    const std::string request = "GET /a%20b?x=1&y=&z HTTP/1.1\r\nHost: h\r\n\r\n";
    {
        LoopbackClient whole(server.boundPort());
        ASSERT_TRUE(whole.send(request));
        EXPECT_EQ(whole.readToEnd().bytes, kNotFoundReply);
    }
    {
        LoopbackClient pieces(server.boundPort());
        ASSERT_TRUE(pieces.sendBytewise(request));
        EXPECT_EQ(pieces.readToEnd().bytes, kNotFoundReply);
    }
    ASSERT_TRUE(server.waitForRequests(2));
    const auto seen = server.seen();
    EXPECT_EQ(seen[0].path, "/a%20b");
    EXPECT_EQ(seen[0].params,
              (std::map<std::string, std::string>{{"x", "1"}, {"y", ""}, {"z", ""}}));
    EXPECT_EQ(seen[1].path, seen[0].path);
    EXPECT_EQ(seen[1].params, seen[0].params);
}

TEST(ConnectionWorker, LineFeedAsTheFirstByteOfAPieceEndsTheIntake) {
    auto& server = startOnLoopback<RecordingServer>();
    LoopbackClient client(server.boundPort());
    ASSERT_TRUE(client.send("GET /x?a=1 HTTP/1.1\r"));
    EXPECT_TRUE(client.staysSilent(150ms));
    EXPECT_EQ(server.count(), 0u);

    ASSERT_TRUE(client.send("\n"));
    EXPECT_EQ(client.readToEnd().bytes, kNotFoundReply);
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(server.seen()[0].path, "/x");
    EXPECT_EQ(server.seen()[0].params.at("a"), "1");
}

TEST(ConnectionWorker, ExactlyAWindowWithoutLineFeedIsReadAgain) {
    auto& server = startOnLoopback<RecordingServer>();
    LoopbackClient client(server.boundPort());
    const std::string window = "GET /" + std::string(1019, 'p');
    ASSERT_EQ(window.size(), 1024u);
    ASSERT_TRUE(client.send(window));
    EXPECT_TRUE(client.staysSilent(150ms));
    EXPECT_EQ(server.count(), 0u);

    ASSERT_TRUE(client.send("q HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.readToEnd().bytes, kNotFoundReply);
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(server.seen()[0].path, "/" + std::string(1019, 'p'));
}

TEST(ConnectionWorker, OnlyTheFirstWindowOfALongRequestCounts) {
    auto& server = startOnLoopback<RecordingServer>();
    {
        LoopbackClient client(server.boundPort());
        ASSERT_TRUE(client.send("GET /p?a=1&b=" + std::string(1100, 'x') + " HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(client.readToEnd().bytes, kNotFoundReply);
    }
    {
        // Many small pieces that add up past the window.
        LoopbackClient client(server.boundPort());
        for (int piece = 0; piece < 12; ++piece) {
            ASSERT_TRUE(client.send(piece == 0 ? "GET /q" : std::string(100, 'q')));
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(client.readToEnd().bytes, kNotFoundReply);
    }
    {
        LoopbackClient client(server.boundPort());
        ASSERT_TRUE(client.send(std::string(1500, 'a') + " /late HTTP/1.1\r\n"));
        const Received reply = client.readToEnd();
        EXPECT_EQ(reply.bytes, "");
        EXPECT_TRUE(reply.closed);
    }
    ASSERT_TRUE(server.waitForRequests(2));
    const auto seen = server.seen();
    EXPECT_EQ(seen[0].path, "/p");
    EXPECT_EQ(seen[0].params, (std::map<std::string, std::string>{{"a", "1"}}));
    EXPECT_EQ(seen[1].path, "/q" + std::string(1018, 'q'));
    EXPECT_EQ(server.count(), 2u);
}

TEST(ConnectionWorker, ClientThatLeavesBeforeTheLineEndsGetsNoReply) {
    auto& server = startOnLoopback<RecordingServer>();
    LoopbackClient client(server.boundPort());
    ASSERT_TRUE(client.send("GET /x HTTP/1.1"));
    client.shutdownWrite();
    EXPECT_TRUE(closesWithoutReply(client));
    EXPECT_EQ(server.count(), 0u);
}

TEST(ConnectionWorker, SilentClientIsClosedAtTheRequestLimit) {
    brellind::TimeLimits limits;
    limits.requestMs = 300;
    auto& server = startOnLoopback<RecordingServer>(limits);

    LoopbackClient silent(server.boundPort());
    LoopbackClient trickling(server.boundPort());
    // A byte now and then does not extend the limit: it covers the whole intake.
    for (int i = 0; i < 20 && trickling.send("G"); ++i) std::this_thread::sleep_for(50ms);

    EXPECT_TRUE(closesWithoutReply(silent));
    EXPECT_TRUE(closesWithoutReply(trickling));
    EXPECT_EQ(server.count(), 0u);
}

TEST(ConnectionWorker, DrainEndsForClientsThatNeverClose) {
    brellind::TimeLimits limits;
    limits.drainIdleMs = 200;
    limits.drainTotalMs = 600;
    auto& server = startOnLoopback<RecordingServer>(limits);

    LoopbackClient silent(server.boundPort());
    ASSERT_TRUE(silent.send("GET /silent HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(silent.readToEnd().bytes, kNotFoundReply);

    LoopbackClient chatty(server.boundPort());
    ASSERT_TRUE(chatty.send("GET /chatty HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(chatty.readToEnd().bytes, kNotFoundReply);

    ASSERT_TRUE(server.waitForRequests(2));
    const auto seen = server.seen();
    const SOCKET silentSide = seen[0].path == "/silent" ? seen[0].socket : seen[1].socket;
    const SOCKET chattySide = seen[0].path == "/chatty" ? seen[0].socket : seen[1].socket;

    // The chatty client keeps sending well within the idle limit; only the
    // total limit ends its drain.
    bool chattyClosed = false;
    for (int i = 0; i < 100 && !chattyClosed; ++i) {
        chatty.send("x");
        std::this_thread::sleep_for(50ms);
        chattyClosed = !descriptorOpen(chattySide);
    }
    EXPECT_TRUE(chattyClosed);
    EXPECT_TRUE(eventually([&] { return !descriptorOpen(silentSide); }));
}

// With no time for a drain, the server closes right after its answer,
// whatever the client does, and the answer still comes whole.
TEST(ConnectionWorker, WithNoDrainTimeTheConnectionClosesRightAfterItsAnswer) {
    brellind::TimeLimits limits;
    limits.drainTotalMs = 0;
    auto& server = startOnLoopback<RecordingServer>(limits);
    LoopbackClient stays(server.boundPort());
    ASSERT_TRUE(stays.send("GET /stays HTTP/1.1\r\n\r\n"));
    const Received reply = stays.readToEnd();
    EXPECT_EQ(reply.bytes, kNotFoundReply);
    EXPECT_TRUE(reply.closed);
    // Far below the idle limit (5 s), with the client still connected.
    EXPECT_TRUE(server.waitForConnections(2000));
}

// Short drain limits, and how long a test waits for them to end a drain or
// an intake: room for a loaded machine, yet far below the 4 s a receive
// timeout of the socket's own would hold the connection.
brellind::TimeLimits drainLimits() {
    brellind::TimeLimits limits;
    limits.requestMs = 300;
    limits.drainIdleMs = 300;
    limits.drainTotalMs = 1000;
    return limits;
}
constexpr auto kLimitsWithRoom = 2s;

// Asks for a reply and reads it to the server's half-close; the client then
// neither sends nor closes. True once the server has closed its side within
// the drain's limits.
bool drainEndsForAClientThatStays(RecordingServer& server) {
    const std::size_t seen = server.count();
    LoopbackClient stays(server.boundPort());
    EXPECT_TRUE(stays.send("GET /stays HTTP/1.1\r\n\r\n"));
    const Received reply = stays.readToEnd();
    EXPECT_EQ(reply.bytes, kNotFoundReply);
    EXPECT_TRUE(reply.closed);
    if (!server.waitForRequests(seen + 1)) return false;
    const SOCKET side = server.seen()[seen].socket;
    return eventually([&] { return !serverSocketOpen(side, stays.localPort()); }, kLimitsWithRoom);
}

enum class Mode { kAsItIs, kBlocking, kNonBlocking };

// What a handler may do to its socket before it returns.
struct SocketChange {
    const char* name;
    int receiveTimeoutMs;  // -1: left as it is; 0: none
    Mode mode;
};

const SocketChange kSocketChanges[] = {
    {"no receive timeout", 0, Mode::kAsItIs},
    {"a receive timeout of 4 s", 4000, Mode::kAsItIs},
    {"blocking, without a receive timeout", 0, Mode::kBlocking},
    {"blocking, with a receive timeout of 4 s", 4000, Mode::kBlocking},
    {"non-blocking", -1, Mode::kNonBlocking},
};

// Makes its change to the socket, then declines.
class SocketChangingServer : public RecordingServer {
public:
    bool onRequest(SOCKET socket, const char* path, StringMap* params) override {
        if (change.receiveTimeoutMs >= 0) {
            EXPECT_TRUE(testos::setReceiveTimeout(socket, change.receiveTimeoutMs));
        }
        if (change.mode != Mode::kAsItIs) {
            EXPECT_TRUE(testos::setBlocking(socket, change.mode == Mode::kBlocking));
        }
        return RecordingServer::onRequest(socket, path, params);
    }
    SocketChange change{};  // set before the start, read by its connections
};

TEST(ConnectionWorker, WhatAHandlerDoesToItsSocketLeavesTheDrainBounded) {
    for (const SocketChange& change : kSocketChanges) {
        SCOPED_TRACE(change.name);
        auto& server = makeServer<SocketChangingServer>();
        server.change = change;
        server.limits = drainLimits();
        ASSERT_TRUE(server.start(0, "127.0.0.1"));
        EXPECT_TRUE(drainEndsForAClientThatStays(server));
        server.stop();
    }
}

// Every socket the server accepts inherits the listening socket's options.
TEST(ConnectionWorker, AReceiveTimeoutOnTheListeningSocketLeavesEveryLimitBounded) {
    for (const int timeoutMs : {0, 4000}) {
        SCOPED_TRACE(timeoutMs);
        auto& server = startOnLoopback<RecordingServer>(drainLimits());
        ASSERT_TRUE(testos::setReceiveTimeout(server.listenSocket, timeoutMs));
        LoopbackClient silent(server.boundPort());
        EXPECT_TRUE(closesWithoutReply(silent, kLimitsWithRoom));  // the request limit
        EXPECT_TRUE(drainEndsForAClientThatStays(server));
        server.stop();
    }
}

// Answers in two pieces once released, as a handler writing a response does.
class TwoPieceServer : public RecordingServer {
public:
    bool onRequest(SOCKET socket, const char* path, StringMap* params) override {
        RecordingServer::onRequest(socket, path, params);  // waits while held
        sendAll(socket, "HTTP/1.1 200 OK\r\n", 17, limits);
        sendAll(socket, "\r\n", 2, limits);
        return true;
    }
};

TEST(ConnectionWorker, WritingToAResetClientDoesNotKillTheProcess) {
    auto& server = startOnLoopback<TwoPieceServer>();
    server.hold(true);
    LoopbackClient gone(server.boundPort());
    ASSERT_TRUE(gone.send("GET /gone HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(server.waitForRequests(1));
    gone.resetAbruptly();
    std::this_thread::sleep_for(20ms);
    server.hold(false);  // both sends now go to a peer that has gone

    LoopbackClient next(server.boundPort());
    ASSERT_TRUE(next.send("GET /next HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(next.readToEnd().bytes, "HTTP/1.1 200 OK\r\n\r\n");
}

// Sends with no flags to the client of /gone, as a handler of its own may,
// until the send reports the broken pipe: on Linux the first send after a
// reset fails with ECONNRESET and raises nothing, the next raises SIGPIPE.
// Notes the thread it did so on, and that the signal then waits there, as
// that thread sees it and as a look from outside does. Declines every
// other path, noting whether a SIGPIPE waits on its thread.
class FlaglessSendingServer : public RecordingServer {
public:
    bool onRequest(SOCKET socket, const char* path, StringMap* params) override {
        const bool gone = std::string(path) == "/gone";
        RecordingServer::onRequest(socket, path, params);  // waits while held
        if (!gone) {
            if (testos::brokenPipeSignalPending()) signalLeftOver = true;
            return false;
        }
        const testos::ThreadNumber thread = testos::currentThreadNumber();
        bool brokenPipe = false;
        for (int send = 0; send < kMostSends && !brokenPipe; ++send) {
            testos::sendWithoutFlags(socket, "x", 1, &brokenPipe);
            std::this_thread::sleep_for(1ms);
        }
        sawBrokenPipe = brokenPipe;
        pendingWithin = testos::brokenPipeSignalPending();
        bool pending = false;
        pendingFromOutside = testos::brokenPipeSignalPendingOn(thread, &pending) && pending;
        goneThread = thread;
        return true;
    }

    static constexpr int kMostSends = 1000;
    std::atomic<bool> sawBrokenPipe{false};
    std::atomic<bool> pendingWithin{false};
    std::atomic<bool> pendingFromOutside{false};
    std::atomic<bool> signalLeftOver{false};
    std::atomic<testos::ThreadNumber> goneThread{0};
};

// Parked this long, a thread of its own that served /gone is still there
// for the look once its connection has ended, however late the look comes;
// the facility's own park time is restored after it.
constexpr std::uint32_t kParkedThroughTheLookMs = 600000;

// A later connection on whichever thread (an accept loop, a parked thread or
// a new one) would find what the server left waiting on the thread that
// served /gone: the test looks at that thread itself, wherever it is now.
TEST(ConnectionWorker, AHandlersOwnSendToAResetClientDoesNotEndTheProcess) {
    if (!testos::hasBrokenPipeSignal()) GTEST_SKIP() << "this platform raises no SIGPIPE";
    threads::setParkMilliseconds(kParkedThroughTheLookMs);
    auto& server = startOnLoopback<FlaglessSendingServer>();
    server.hold(true);
    LoopbackClient gone(server.boundPort());
    ASSERT_TRUE(gone.send("GET /gone HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(server.waitForRequests(1));
    gone.resetAbruptly();
    server.hold(false);
    ASSERT_TRUE(server.waitForConnections(5000));
    EXPECT_TRUE(server.sawBrokenPipe);
    EXPECT_TRUE(server.pendingWithin) << "the send raised no SIGPIPE, or one not blocked";
    EXPECT_TRUE(server.pendingFromOutside) << "the look from outside missed it";

    // Its thread runs on, serving or parked, with the signal taken.
    bool pending = true;
    EXPECT_TRUE(testos::brokenPipeSignalPendingOn(server.goneThread, &pending));
    EXPECT_FALSE(pending);
    threads::setParkMilliseconds(threads::kDefaultParkMs);

    // Nor does any later connection, on any thread, find one waiting.
    constexpr int kLaterConnections = 20;
    for (int i = 0; i < kLaterConnections; ++i) {
        LoopbackClient next(server.boundPort());
        ASSERT_TRUE(next.send("GET /next HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(next.readToEnd().bytes, kNotFoundReply) << i;
    }
    EXPECT_FALSE(server.signalLeftOver);
}

// Blocks SIGUSR1 on its thread for /dirty and leaves it so; for any other
// path notes whether SIGUSR1 was blocked when it began, and on which thread.
// Declines every path.
class MaskChangingServer : public Brellind {
public:
    bool onRequest(SOCKET, const char* path, StringMap*) override {
        const std::lock_guard<std::mutex> lock(mutex);
        if (std::string(path) == "/dirty") {
            testos::blockInterruptSignal();
            dirtyThread = std::this_thread::get_id();
        } else {
            lookThread = std::this_thread::get_id();
            blockedAtLook = testos::interruptSignalBlocked();
        }
        return false;
    }

    std::mutex mutex;
    std::thread::id dirtyThread;
    std::thread::id lookThread;
    bool blockedAtLook = false;
};

// An instant handler runs on its accept loop's own thread, which then
// serves the next connection: what a handler did to the thread's signal
// mask must not reach the next handler there.
TEST(ConnectionWorker, AHandlersSignalMaskDoesNotReachTheNextHandlerOnItsLoop) {
    if (!testos::hasBrokenPipeSignal()) GTEST_SKIP() << "this platform has no signal mask";
    // One loop, so that both handlers run on its thread.
    ASSERT_TRUE(testos::keepToOneCore());
    auto& server = startOnLoopback<MaskChangingServer>();
    testos::restoreCores();
    constexpr int kPairs = 5;
    int pairsOnOneThread = 0;
    for (int pair = 0; pair < kPairs; ++pair) {
        SCOPED_TRACE(pair);
        for (const char* request : {"GET /dirty HTTP/1.1\r\n\r\n", "GET /look HTTP/1.1\r\n\r\n"}) {
            LoopbackClient client(server.boundPort());
            ASSERT_TRUE(client.send(request));
            EXPECT_EQ(client.readToEnd().bytes, kNotFoundReply);
        }
        const std::lock_guard<std::mutex> lock(server.mutex);
        EXPECT_FALSE(server.blockedAtLook);
        if (server.lookThread == server.dirtyThread) ++pairsOnOneThread;
    }
    // A loaded machine may start a relief loop, and a pair then runs on two
    // threads; not every pair does.
    EXPECT_GT(pairsOnOneThread, 0);
}

// Writes its answer, then runs on until its client has read it: the last
// bytes an accept loop holds for the close must not wait for the end of
// the handler.
class RunsOnAfterAnswering : public Brellind {
public:
    bool onRequest(SOCKET socket, const char*, StringMap*) override {
        sendResponse(socket, "ok", 2, nullptr);
        ranOnUntilRead = eventually([&] { return clientHasIt.load(); }, 10s);
        return true;
    }
    std::atomic<bool> clientHasIt{false};
    std::atomic<bool> ranOnUntilRead{false};
};

TEST(ConnectionWorker, AnAnswerReachesItsClientWhileItsHandlerRunsOn) {
    auto& server = startOnLoopback<RunsOnAfterAnswering>();
    // The first on an accept loop; the later ones wherever a handler seen
    // blocking sends them.
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        server.clientHasIt = false;
        server.ranOnUntilRead = false;
        LoopbackClient client(server.boundPort());
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
        const Received answer = client.readUntil("\r\n\r\nok", 10s);
        server.clientHasIt = true;
        EXPECT_FALSE(answer.closed) << round;
        EXPECT_EQ(answer.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << round;
        EXPECT_TRUE(client.readToEnd(15s).closed) << round;
        EXPECT_TRUE(server.ranOnUntilRead) << round;
    }
}

// What a handler finds on its own socket, and how the socket is set when it
// gets it.
struct HandlerSocket {
    std::string there;  // waiting when the handler began
    std::string later;  // what came once the client was told to send more
    bool blocks = false;
    int receiveTimeoutMs = -1;
};

// Reads what waits on its socket, lets the client send its marker, reads
// until the marker is in, then declines.
class SocketReadingServer : public Brellind {
public:
    static constexpr char kMarker[] = "marker";

    bool onRequest(SOCKET socket, const char*, StringMap*) override {
        HandlerSocket seen;
        seen.there = readWhatWaits(socket);
        seen.blocks = testos::socketBlocks(socket);  // nothing to read now
        seen.receiveTimeoutMs = testos::receiveTimeoutMs(socket);
        changeTo(kReading);
        seen.later = readUntilMarker(socket);
        const std::lock_guard<std::mutex> lock(mutex_);
        seen_ = seen;
        stage_ = kDone;
        changed_.notify_all();
        return false;
    }

    // Waits until the handler has taken what waited for it; false after
    // `limit`.
    bool waitUntilReading(std::chrono::milliseconds limit) { return waitFor(kReading, limit); }

    // What the handler found, once it is done; false after `limit`.
    bool seen(HandlerSocket* seen, std::chrono::milliseconds limit) {
        if (!waitFor(kDone, limit)) return false;
        const std::lock_guard<std::mutex> lock(mutex_);
        *seen = seen_;
        return true;
    }

private:
    enum Stage { kWaiting, kReading, kDone };

    // Whatever was left waits already: it came with bytes the intake took.
    // The look lasts a moment only so that it can take it in more than one
    // piece.
    static std::string readWhatWaits(SOCKET socket) {
        constexpr int kLookMs = 50;
        std::string bytes;
        char buffer[kRequestBuffer];
        while (testos::waitReadable(socket, kLookMs) > 0) {
            const long got = testos::receiveSome(socket, buffer, sizeof buffer);
            if (got <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        return bytes;
    }

    static std::string readUntilMarker(SOCKET socket) {
        const std::string marker = kMarker;
        const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
        std::string bytes;
        char buffer[kRequestBuffer];
        while (bytes.size() < marker.size() ||
               bytes.compare(bytes.size() - marker.size(), marker.size(), marker) != 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 ||
                testos::waitReadable(socket, static_cast<int>(left.count())) <= 0) {
                break;
            }
            const long got = testos::receiveSome(socket, buffer, sizeof buffer);
            if (got <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        return bytes;
    }

    void changeTo(Stage stage) {
        const std::lock_guard<std::mutex> lock(mutex_);
        stage_ = stage;
        changed_.notify_all();
    }

    bool waitFor(Stage stage, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return stage_ >= stage; });
    }

    static constexpr auto kLongestWait = 10s;
    std::mutex mutex_;
    std::condition_variable changed_;
    Stage stage_ = kWaiting;
    HandlerSocket seen_;
};

// A request as its client writes it, and how many of its bytes the
// intake's receives take: those that came by the receive that ended the
// intake (the one that brought a line feed, or more than the window in
// all), at most its buffer in all.
struct HandlerRead {
    const char* name;
    std::vector<std::string> writes;
    std::size_t taken;
};

constexpr std::size_t kEverything = std::string::npos;
// Past the window, yet short of the buffer, and past the buffer.
constexpr std::size_t kWithinOneReceive = kRequestWindow + 500;
constexpr std::size_t kPastOneReceive = kRequestBuffer + 1000;

std::string padded(std::size_t size) {
    const std::string head = "GET /read HTTP/1.1\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return head + std::string(size - head.size() - end.size(), 'p') + end;
}

// The request line alone, without its line feed, short of the window.
const std::string kLongLineStart = "GET /" + std::string(kRequestWindow - 100, 'l');

const HandlerRead kHandlerReads[] = {
    {"the request line alone", {"GET /read HTTP/1.1\r\n"}, kEverything},
    {"headers and a body in the request line's write",
     {"GET /read HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody"},
     kEverything},
    {"a request start past the window in one write", {padded(kWithinOneReceive)}, kEverything},
    {"a request start past one receive in one write",
     {padded(kPastOneReceive)},
     static_cast<std::size_t>(kRequestBuffer)},
    {"a request line in two writes",
     {"GET /re", "ad HTTP/1.1\r\nHost: h\r\n\r\nbody"},
     kEverything},
    {"a long request line whose end comes past one receive",
     {kLongLineStart, " HTTP/1.1\r\nX-Pad: " + std::string(kRequestBuffer, 'p') + "\r\n\r\n"},
     static_cast<std::size_t>(kRequestBuffer)},
};

// A failed row names its case.
void PrintTo(const HandlerRead& row, std::ostream* out) { *out << row.name; }

class HandlerReads : public ::testing::TestWithParam<HandlerRead> {};

// A drain idle limit of its own, to tell it from any other number.
constexpr int kHandlerDrainIdleMs = 7000;

TEST_P(HandlerReads, OnlyWhatTheIntakeLeftAndWhatCameAfter) {
    const HandlerRead& row = GetParam();
    brellind::TimeLimits limits;
    limits.drainIdleMs = kHandlerDrainIdleMs;
    auto& server = startOnLoopback<SocketReadingServer>(limits);
    LoopbackClient client(server.boundPort());
    std::string request;
    for (const std::string& piece : row.writes) {
        // A moment between the writes, for the intake to take the first on
        // its own where it would: what it leaves is the same either way.
        if (!request.empty()) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(client.send(piece));
        request += piece;
    }
    ASSERT_TRUE(server.waitUntilReading(10s));
    ASSERT_TRUE(client.send(SocketReadingServer::kMarker));
    EXPECT_EQ(client.readToEnd(15s).bytes, kNotFoundReply);

    HandlerSocket seen;
    ASSERT_TRUE(server.seen(&seen, 10s));
    EXPECT_EQ(seen.there, request.substr(std::min(row.taken, request.size())));
    EXPECT_EQ(seen.later, SocketReadingServer::kMarker);
    EXPECT_EQ(seen.blocks, testos::handlerSocketsBlock());
    EXPECT_EQ(seen.receiveTimeoutMs, testos::handlerSocketsBlock() ? kHandlerDrainIdleMs : 0);
}

INSTANTIATE_TEST_SUITE_P(ConnectionWorker, HandlerReads, ::testing::ValuesIn(kHandlerReads),
                         caseName<HandlerRead>);

// Remembers the thread that serves the (one) request, to interrupt it.
class ThreadRecordingServer : public RecordingServer {
public:
    bool onRequest(SOCKET socket, const char* path, StringMap* params) override {
        worker = testos::currentThread();
        return RecordingServer::onRequest(socket, path, params);
    }
    std::atomic<testos::ThreadToken> worker{};
};

TEST(ConnectionWorker, InterruptionsDoNotCutAWaitShort) {
    testos::prepareInterrupts();
    auto& server = startOnLoopback<ThreadRecordingServer>();
    LoopbackClient client(server.boundPort());
    ASSERT_TRUE(client.send("GET /x HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.readToEnd().bytes, kNotFoundReply);
    ASSERT_TRUE(server.waitForRequests(1));
    const SOCKET serverSide = server.seen()[0].socket;

    // The worker now waits in the drain for the client to close.
    for (int i = 0; i < 20; ++i) {
        testos::interruptThread(server.worker);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(serverSocketOpen(serverSide, client.localPort()));
    client.close();
    EXPECT_TRUE(eventually([&] { return !descriptorOpen(serverSide); }));
}

}  // namespace

// Answers every request with one large body.
class LargeBodyServer : public Brellind {
public:
    // Never destroyed: a detached worker may still be sending it at exit.
    static const std::string& body() {
        static const auto* const bytes = [] {
            auto* made = new std::string(8 << 20, '\0');
            for (std::size_t i = 0; i < made->size(); ++i) (*made)[i] = static_cast<char>(i * 7);
            return made;
        }();
        return *bytes;
    }
    bool onRequest(SOCKET socket, const char*, StringMap*) override {
        return sendResponse(socket, body().data(), static_cast<std::int32_t>(body().size()),
                            nullptr);
    }
};

brellind::TimeLimits shortSendLimits() {
    brellind::TimeLimits limits;
    limits.sendStallMs = 200;
    limits.sendMinBytes = 16 * 1024;
    return limits;
}

// A client that offers a small window and asks for the large body.
std::unique_ptr<LoopbackClient> askForLargeBody(std::uint16_t port) {
    auto client = std::make_unique<LoopbackClient>();
    client->setReceiveBuffer(16 * 1024);
    EXPECT_TRUE(client->connectTo(port));
    EXPECT_TRUE(client->send("GET /large HTTP/1.1\r\n\r\n"));
    return client;
}

// A connection that ended with a reset, as the client read it.
void expectReset(const Received& reply) {
    if (testos::resetsReadAsEnd()) {
        EXPECT_TRUE(reply.reset || reply.closed) << "the platform reads a reset as the end";
    } else {
        EXPECT_TRUE(reply.reset);
        EXPECT_FALSE(reply.closed);
    }
}

// The client's read of a cut response: part of it, then a reset.
void expectCut(const Received& reply) {
    EXPECT_LT(reply.bytes.size(), LargeBodyServer::body().size());
    expectReset(reply);
}

TEST(ConnectionWorker, ResponseCutShortEndsWithAResetNotAnEndOfStream) {
    // Notes when its send has given up, which on a loaded machine may come
    // long after the ask: only then may the client read, or its reading
    // would carry the send on.
    class NotingServer : public LargeBodyServer {
    public:
        bool onRequest(SOCKET socket, const char* path, StringMap* params) override {
            const bool answered = LargeBodyServer::onRequest(socket, path, params);
            sendEnded = true;
            return answered;
        }
        std::atomic<bool> sendEnded{false};
    };
    auto& server = startOnLoopback<NotingServer>(shortSendLimits());
    auto stopped = askForLargeBody(server.boundPort());
    ASSERT_TRUE(eventually([&] { return server.sendEnded.load(); }, 20s));

    expectCut(stopped->readToEnd(10s));
}

TEST(ConnectionWorker, ReaderBelowTheMinimumIsCut) {
    auto& server = startOnLoopback<LargeBodyServer>(shortSendLimits());
    auto trickling = askForLargeBody(server.boundPort());
    // 1 KiB every 50 ms: about 4 KiB in each 200 ms window, below 16 KiB.
    expectCut(trickling->readSlowly(1024, 50ms, 20s));
}

// The large body, remembering the socket it goes out on.
class WatchedLargeBodyServer : public LargeBodyServer {
public:
    bool onRequest(SOCKET socket, const char* path, StringMap* params) override {
        served = socket;
        return LargeBodyServer::onRequest(socket, path, params);
    }
    std::atomic<SOCKET> served{testos::kNoSocket};
};

// What the client's system takes in once the server's buffer is full needs
// no reading, and must not buy it a second window.
TEST(ConnectionWorker, ClientThatNeverReadsIsCutAfterOneWindow) {
    // How much later than the window and its quarter a loaded machine may
    // let the writer look at the socket (under 32-bit Wine on a busy
    // machine, 1.6 s); the window is long enough for the margin to fit
    // between one window and two.
    constexpr auto kLoadedMachine = 4000ms;
    constexpr auto kWindow = 6000ms;
    static_assert(kWindow + kWindow / 4 + kLoadedMachine < 2 * kWindow,
                  "a second window must fail");
    brellind::TimeLimits limits = shortSendLimits();
    limits.sendStallMs = static_cast<int>(kWindow.count());
    const auto window = kWindow;
    auto& server = startOnLoopback<WatchedLargeBodyServer>(limits);
    // Default buffers: its system takes in far more than the minimum unread.
    LoopbackClient idle(server.boundPort());
    LargeBodyServer::body();  // made before the clock starts
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(idle.send("GET /large HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return server.served != testos::kNoSocket; }));
    const SOCKET served = server.served;
    EXPECT_TRUE(
        eventually([&] { return !serverSocketOpen(served, idle.localPort()); }, 4 * window));

    const auto cut = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    EXPECT_GE(cut.count(), window.count());
    // One window and the quarter after it, and the margin; a second window
    // would end past two.
    EXPECT_LT(cut.count(), (kWindow + kWindow / 4 + kLoadedMachine).count());
    expectCut(idle.readToEnd(10s));
}

TEST(ConnectionWorker, SlowReaderThatKeepsTakingGetsEveryByte) {
    auto& server = startOnLoopback<LargeBodyServer>(shortSendLimits());
    auto slow = askForLargeBody(server.boundPort());
    // 16 KiB every 5 ms: far less than the socket buffers free up at once,
    // yet well above the minimum in every window.
    const Received reply = slow->readSlowly(16 * 1024, 5ms, 40s);
    EXPECT_TRUE(reply.closed);
    EXPECT_FALSE(reply.reset);
    const std::string head = "HTTP/1.1 200 OK\r\nConnection:Close\r\nServer:Varnetick\r\n\r\n";
    EXPECT_TRUE(reply.bytes == head + LargeBodyServer::body()) << reply.bytes.size();
}

// Throws at a chosen point of its answer: before a byte, after part of a
// response, or after a whole one.
class ThrowingServer : public Brellind {
public:
    static constexpr char kPart[] = "HTTP/1.1 200 OK\r\nA:b\r\n";
    bool onRequest(SOCKET socket, const char* path, StringMap*) override {
        const std::string route(path);
        if (route == "/after-part") sendAll(socket, kPart, sizeof kPart - 1, limits);
        if (route == "/after-response") sendResponse(socket, "whole", 5, nullptr);
        if (route != "/fine") throw std::runtime_error("handler failed");
        return false;
    }
};

// Whatever went out before, the client must not take it for a whole
// answer (responses carry no length): the connection ends with a reset,
// and the server goes on.
TEST(ConnectionWorker, HandlerThatThrowsEndsItsConnectionWithAReset) {
    struct Case {
        const char* path;
        std::string sent;
    };
    const Case cases[] = {
        {"/at-once", ""},
        {"/after-part", ThrowingServer::kPart},
        {"/after-response", "HTTP/1.1 200 OK\r\nConnection:Close\r\nServer:Varnetick\r\n\r\nwhole"},
    };
    auto& server = startOnLoopback<ThrowingServer>();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.path);
        LoopbackClient client(server.boundPort());
        ASSERT_TRUE(client.send(std::string("GET ") + row.path + " HTTP/1.1\r\n\r\n"));
        const Received reply = client.readToEnd();
        EXPECT_EQ(row.sent.compare(0, reply.bytes.size(), reply.bytes), 0) << reply.bytes;
        expectReset(reply);
    }
    LoopbackClient next(server.boundPort());
    ASSERT_TRUE(next.send("GET /fine HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(next.readToEnd().bytes, kNotFoundReply);
}
