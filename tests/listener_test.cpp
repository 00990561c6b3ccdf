// SPDX-License-Identifier: MIT
// The server object and its accept loop over real loopback connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "support/case_name.h"
#include "support/test_server.h"

namespace {

// A listening socket of the test's own on 127.0.0.1, holding a port.
class PortHolder {
public:
    PortHolder() { socket_ = testos::listenOnLoopback(&port_); }
    ~PortHolder() { release(); }
    std::uint16_t port() const { return port_; }
    void release() {
        if (socket_ != testos::kNoSocket) testos::closeSocket(socket_);
        socket_ = testos::kNoSocket;
    }

private:
    testos::Socket socket_ = testos::kNoSocket;
    std::uint16_t port_ = 0;
};

bool answers404(std::uint16_t port) {
    LoopbackClient client(port);
    return client.send("GET /probe HTTP/1.1\r\n\r\n") && client.readToEnd().bytes == kNotFoundReply;
}

constexpr char kNoDescriptorLimit[] = "this platform sets no limit of open descriptors";

TEST(Listener, TheOpenFileLimitIsLeftToTheProgram) {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
    if (!testos::openFileLimit(&soft, &hard)) GTEST_SKIP() << kNoDescriptorLimit;
    const auto lowered = static_cast<std::uint64_t>(testos::openHandleCount()) + 100;
    if (lowered >= hard) GTEST_SKIP() << "no room below the hard limit";
    ASSERT_TRUE(testos::setOpenFileLimit(lowered));

    // Neither a server's construction nor its start raises it.
    auto& server = makeServer<PlainServer>();
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    std::uint64_t now = 0;
    ASSERT_TRUE(testos::openFileLimit(&now, &hard));
    EXPECT_EQ(now, lowered);

    // Only the program's own call does.
    EXPECT_TRUE(Brellind::raiseOpenFileLimit());
    ASSERT_TRUE(testos::openFileLimit(&now, &hard));
    EXPECT_EQ(now, hard);
    EXPECT_TRUE(testos::setOpenFileLimit(soft));
}

// A burst of connections finds the table of descriptors large enough: a
// process with threads waits for each growth of it, accepting included.
// The limit lowered first, while the table is still small: the room asked
// for must stop at the limit, or none is made at all.
TEST(Listener, StartMakesRoomForABurstOfDescriptorsWithinTheLimit) {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
    if (testos::descriptorTableSize() <= 0 || !testos::openFileLimit(&soft, &hard)) {
        GTEST_SKIP() << "this platform keeps no table of descriptors that grows";
    }
    constexpr std::uint64_t kBurst = 1000;
    // Past the table's end as it is: the first row must grow it.
    const auto lowered = static_cast<std::uint64_t>(testos::descriptorTableSize()) + 100;
    if (lowered >= std::min(soft, kBurst)) GTEST_SKIP() << "no room below the soft limit";
    const std::uint64_t limits[] = {lowered, soft};
    auto& server = makeServer<PlainServer>();
    for (const std::uint64_t limit : limits) {
        ASSERT_TRUE(testos::setOpenFileLimit(limit));
        ASSERT_TRUE(server.start(0, "127.0.0.1")) << limit;
        EXPECT_GE(static_cast<std::uint64_t>(testos::descriptorTableSize()),
                  std::min(limit, kBurst))
            << limit;
        EXPECT_TRUE(answers404(server.boundPort())) << limit;
        server.stop();
    }
}

TEST(Listener, SecondStartIsRefusedAndTheFirstKeepsServing) {
    auto& server = startOnLoopback<PlainServer>();
    const std::uint16_t port = server.boundPort();
    const SOCKET listener = server.listenSocket;

    EXPECT_FALSE(server.start(0, "127.0.0.1"));
    EXPECT_EQ(server.running, 1);
    EXPECT_EQ(server.listenSocket, listener);
    EXPECT_EQ(server.boundPort(), port);
    EXPECT_TRUE(answers404(port));
}

TEST(Listener, StartOnAHeldPortFailsCleanlyAndMaySucceedLater) {
    PortHolder holder;
    auto* server = &makeServer<PlainServer>();
    const int handlesBefore = testos::openHandleCount();

    EXPECT_FALSE(server->start(holder.port(), "127.0.0.1"));
    EXPECT_EQ(server->running, 0);
    EXPECT_EQ(testos::openHandleCount(), handlesBefore);
    EXPECT_EQ(server->listenSocket, INVALID_SOCKET);

    holder.release();
    ASSERT_TRUE(server->start(holder.port(), "127.0.0.1"));
    EXPECT_EQ(server->running, 1);
    EXPECT_TRUE(answers404(holder.port()));
}

TEST(Listener, StartWithAnUnreadableAddressFails) {
    auto* server = &makeServer<PlainServer>();
    for (const char* address :
         {"not an address", "256.0.0.1", "", static_cast<const char*>(nullptr)}) {
        EXPECT_FALSE(server->start(0, address)) << (address ? address : "null");
        EXPECT_EQ(server->running, 0);
    }
}

// A start made to fail one way, and the error it must leave for its caller.
struct StartFailure {
    const char* name;
    int testos::StartErrors::*error;
    // Calls start so that it fails and stores whether it started, and the
    // last socket error read right after it; false where the failure cannot
    // be made on this machine.
    bool (*provoke)(Brellind& server, bool* started, int* error);
};

// The last error is cleared first, so that an older one cannot pass.
bool startAndTakeError(Brellind& server, std::uint16_t port, const char* address, bool* started,
                       int* error) {
    testos::setLastSocketError(0);
    *started = server.start(port, address);
    *error = testos::lastSocketError();
    return true;
}

// Port 80 is below every system's first unprivileged port by default.
constexpr std::uint16_t kPrivilegedPort = 80;

const StartFailure kStartFailures[] = {
    {"a port another socket listens on", &testos::StartErrors::addressInUse,
     [](Brellind& server, bool* started, int* error) {
         PortHolder holder;
         return startAndTakeError(server, holder.port(), "127.0.0.1", started, error);
     }},
    {"a port below the unprivileged ones without the right to bind it",
     &testos::StartErrors::accessDenied,
     [](Brellind& server, bool* started, int* error) {
         return testos::runWithoutTheRightToBind(kPrivilegedPort, [&] {
             startAndTakeError(server, kPrivilegedPort, "127.0.0.1", started, error);
         });
     }},
    {"an address out of range", &testos::StartErrors::badAddress,
     [](Brellind& server, bool* started, int* error) {
         return startAndTakeError(server, 0, "256.0.0.1", started, error);
     }},
    {"an address that is no address", &testos::StartErrors::badAddress,
     [](Brellind& server, bool* started, int* error) {
         return startAndTakeError(server, 0, "", started, error);
     }},
    {"a null address", &testos::StartErrors::badAddress,
     [](Brellind& server, bool* started, int* error) {
         return startAndTakeError(server, 0, nullptr, started, error);
     }},
    {"a server that runs already", &testos::StartErrors::alreadyRunning,
     [](Brellind& server, bool* started, int* error) {
         EXPECT_TRUE(server.start(0, "127.0.0.1"));
         startAndTakeError(server, 0, "127.0.0.1", started, error);
         EXPECT_EQ(server.running, 1);
         server.stop();
         return true;
     }},
};

// A failed row names its case.
void PrintTo(const StartFailure& row, std::ostream* out) { *out << row.name; }

class FailedStart : public ::testing::TestWithParam<StartFailure> {};

TEST_P(FailedStart, LeavesTheFailingCallsErrorForItsCaller) {
    const StartFailure& failure = GetParam();
    auto& server = makeServer<PlainServer>();
    bool started = false;
    int error = 0;
    if (!failure.provoke(server, &started, &error)) {
        GTEST_SKIP() << "every program may bind the port here, or no right to bind it can be "
                        "dropped";
    }
    EXPECT_FALSE(started);
    if (started) server.stop();
    EXPECT_EQ(error, testos::startErrors().*failure.error);
    EXPECT_EQ(server.running, 0);
    EXPECT_EQ(server.listenSocket, INVALID_SOCKET);
}

INSTANTIATE_TEST_SUITE_P(Listener, FailedStart, ::testing::ValuesIn(kStartFailures),
                         caseName<StartFailure>);

TEST(Listener, AnotherSocketCannotTakeTheListeningPort) {
    auto& server = startOnLoopback<PlainServer>();
    EXPECT_FALSE(testos::canBindWithReuse(server.boundPort()));
    EXPECT_TRUE(answers404(server.boundPort()));
}

TEST(Listener, StopEndsTheLoopAndServesWhatItHandedOver) {
    auto& server = startOnLoopback<RecordingServer>();
    const std::uint16_t port = server.boundPort();
    server.hold(true);
    LoopbackClient inFlight(port);
    ASSERT_TRUE(inFlight.send("GET /held HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(server.waitForRequests(1));

    server.stop();
    EXPECT_EQ(server.running, 0);
    EXPECT_EQ(server.listenSocket, INVALID_SOCKET);
    EXPECT_FALSE(LoopbackClient(port).connected());

    server.hold(false);
    EXPECT_EQ(inFlight.readToEnd().bytes, kNotFoundReply);
    inFlight.close();

    // The loop closed its socket, and the served connection's TIME_WAIT does
    // not keep the port either: the same object starts again on it.
    ASSERT_TRUE(server.start(port, "127.0.0.1"));
    EXPECT_TRUE(answers404(port));
}

TEST(Listener, LoopEndsWhenItsListeningSocketBecomesUnusable) {
    auto& server = startOnLoopback<PlainServer>();
    const std::uint16_t port = server.boundPort();
    const SOCKET listener = server.listenSocket;
    if (!testos::breakListener(listener)) {
        // Stopped first: a process that ends while its loops still start
        // up can crash under Wine.
        server.stop();
        GTEST_SKIP() << "this platform cannot make a listening socket unusable from outside";
    }
    EXPECT_TRUE(eventually([&] { return server.running == 0; }));
    EXPECT_EQ(server.listenSocket, INVALID_SOCKET);
    // Left open: a listener found gone may be another's socket by now.
    EXPECT_TRUE(testos::socketOpen(listener));
    testos::closeSocket(listener);
    server.stop();  // nothing left to stop
    ASSERT_TRUE(server.start(port, "127.0.0.1"));
    EXPECT_TRUE(answers404(port));
}

TEST(Listener, LimitsChangedWhileItRunsTakeEffectAtTheNextStart) {
    brellind::TimeLimits limits;
    limits.requestMs = 200;
    auto& server = startOnLoopback<PlainServer>(limits);
    server.limits.requestMs = 60000;  // while its connections read them: no race, no effect

    LoopbackClient silent(server.boundPort());
    EXPECT_TRUE(closesWithoutReply(silent));  // cut at 200 ms, as at start

    server.stop();
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    LoopbackClient later(server.boundPort());
    EXPECT_TRUE(later.staysSilent(1000ms));  // now 60 s
}

TEST(Listener, StopWhenNotListeningReturnsAtOnce) {
    auto& idle = makeServer<PlainServer>();
    idle.stop();
    EXPECT_EQ(idle.running, 0);

    auto& server = startOnLoopback<PlainServer>();
    server.stop();
    server.stop();
    EXPECT_EQ(server.running, 0);
}

TEST(Listener, StartAndStopManyTimesLeaveNoHandleBehind) {
    auto& server = makeServer<PlainServer>();
    ASSERT_TRUE(server.start(0, "127.0.0.1"));
    server.stop();
    const int handlesBefore = testos::openHandleCount();
    for (int round = 0; round < 50; ++round) {
        ASSERT_TRUE(server.start(0, "127.0.0.1")) << round;
        EXPECT_TRUE(answers404(server.boundPort())) << round;
        server.stop();
    }
    EXPECT_TRUE(eventually([&] { return testos::openHandleCount() <= handlesBefore; }));
}

TEST(Listener, StopEndsTheLoopWhileClientsKeepConnecting) {
    auto& server = startOnLoopback<PlainServer>();
    const std::uint16_t port = server.boundPort();
    std::atomic<bool> done{false};
    std::thread connecting([&] {
        for (int i = 0; i < 2000 && !done; ++i) LoopbackClient(port).send("GET / HTTP/1.1\r\n");
    });
    std::this_thread::sleep_for(50ms);
    server.stop();
    done = true;
    connecting.join();
    EXPECT_EQ(server.running, 0);
}

TEST(Listener, StopsFromManyThreadsAtOnceAllReturn) {
    auto& server = startOnLoopback<PlainServer>();
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 8; ++i) stoppers.emplace_back([&] { server.stop(); });
    for (std::thread& stopper : stoppers) stopper.join();
    EXPECT_EQ(server.running, 0);
    EXPECT_EQ(server.listenSocket, INVALID_SOCKET);
}

TEST(Listener, StopReturnsWhenAnotherStartFollowsAtOnce) {
    auto& server = startOnLoopback<PlainServer>();
    for (int round = 0; round < 50; ++round) {
        // One thread restarts the server the moment its loop has ended.
        std::atomic<bool> restarted{false};
        std::thread restarter([&] {
            while (!restarted) restarted = server.start(0, "127.0.0.1");
        });
        auto stopping = std::async(std::launch::async, [&] { server.stop(); });
        ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready) << round;
        restarter.join();
    }
    server.stop();
    EXPECT_EQ(server.running, 0);
}

// Stops its own server from inside a handler, then answers.
class SelfStoppingServer : public Brellind {
public:
    bool onRequest(SOCKET socket, const char*, StringMap*) override {
        stop();
        sendResponse(socket, "bye", 3, nullptr);
        return true;
    }
};

TEST(Listener, HandlerMayStopItsOwnServer) {
    auto& server = startOnLoopback<SelfStoppingServer>();
    LoopbackClient client(server.boundPort());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
    const std::string reply = client.readToEnd().bytes;
    EXPECT_EQ(reply.substr(reply.size() - 3), "bye");
    EXPECT_EQ(server.running, 0);
}

TEST(Listener, SilentClientDoesNotHoldUpTheNext) {
    auto& server = startOnLoopback<PlainServer>();
    LoopbackClient silent(server.boundPort());
    ASSERT_TRUE(silent.connected());
    EXPECT_TRUE(answers404(server.boundPort()));
    EXPECT_TRUE(silent.staysSilent(10ms));
}

TEST(Listener, HundredsOfClientsAtOnceAreEachAnswered) {
    constexpr int kClients = 300;
    auto& server = startOnLoopback<PlainServer>();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>(server.boundPort()));
        ASSERT_TRUE(clients.back()->connected()) << i;
    }
    for (auto& client : clients) ASSERT_TRUE(client->send("GET /many HTTP/1.1\r\n\r\n"));
    int answered = 0;
    for (auto& client : clients) answered += client->readToEnd().bytes == kNotFoundReply;
    EXPECT_EQ(answered, kClients);
}

TEST(Listener, RunningOutOfDescriptorsPausesTheLoopInsteadOfEndingIt) {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
    if (!testos::openFileLimit(&soft, &hard)) GTEST_SKIP() << kNoDescriptorLimit;
    constexpr int kClients = 8;
    auto& server = startOnLoopback<PlainServer>();
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<LoopbackClient>());

    // No descriptor is left for accept: every connection below waits in the
    // accept queue while the loop meets EMFILE again and again.
    ASSERT_TRUE(testos::setOpenFileLimit(static_cast<std::uint64_t>(testos::openHandleCount())));
    for (auto& client : clients) {
        ASSERT_TRUE(client->connectTo(server.boundPort()));
        ASSERT_TRUE(client->send("GET /later HTTP/1.1\r\n\r\n"));
    }
    std::this_thread::sleep_for(200ms);
    const int runningWhileStarved = server.running;
    ASSERT_TRUE(testos::setOpenFileLimit(soft));
    EXPECT_EQ(runningWhileStarved, 1);

    for (auto& client : clients) EXPECT_EQ(client->readToEnd().bytes, kNotFoundReply);
    EXPECT_EQ(server.running, 1);
}

}  // namespace
