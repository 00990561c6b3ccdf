// SPDX-License-Identifier: MIT
// The accept loops against what their wait could miss: arrivals, the stop,
// and a listening socket closed from outside whose number another socket
// takes. The loops look at their listener again at the drain's idle limit,
// which these servers set to 60 s where it matters, so that whatever the
// wait misses shows as a hang, which the generous ctest bound of this
// suite fails, and never as a timing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_core.h"
#include "support/test_server.h"
#include "thread_reuse.h"

namespace {

constexpr auto kFallBack = 60s;

brellind::TimeLimits fallBackLimits() {
    brellind::TimeLimits limits;
    limits.drainIdleMs = static_cast<int>(std::chrono::milliseconds(kFallBack).count());
    return limits;
}

bool answers404(std::uint16_t port) {
    LoopbackClient client(port);
    return client.send("GET /probe HTTP/1.1\r\n\r\n") &&
           client.readToEnd(2 * kFallBack).bytes == kNotFoundReply;
}

std::chrono::steady_clock::duration timeToStop(Brellind& server) {
    const auto began = std::chrono::steady_clock::now();
    server.stop();
    return std::chrono::steady_clock::now() - began;
}

// Everything a socket of the test's own reads until the peer closes.
std::string readToClose(testos::Socket socket) {
    std::string bytes;
    char buffer[1024];
    while (testos::waitReadable(socket, 10000) > 0) {
        const long got = testos::receiveSome(socket, buffer, sizeof buffer);
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

// Every arrival is taken as soon as a loop is free, whichever loop waits:
// none waits for the fall-back. Each exchange waits longer than that, so
// that a missed arrival makes the test hang rather than fail on a clock.
TEST(Accept, EveryArrivalOfEightClientsIsTakenWithoutTheFallBack) {
    constexpr int kClients = 8;
    constexpr int kExchanges = 2000;
    auto& server = startOnLoopback<PlainServer>(fallBackLimits());
    const std::uint16_t port = server.boundPort();
    std::atomic<int> started{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            while (started++ < kExchanges) answered += answers404(port) ? 1 : 0;
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(answered, kExchanges);
    server.stop();
}

// The stop wakes every loop in its wait at once, not at the fall-back.
TEST(Accept, AStopWhileTheLoopsWaitReturnsWellInsideTheFallBack) {
    auto& server = startOnLoopback<PlainServer>(fallBackLimits());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            ASSERT_TRUE(server.start(0, "127.0.0.1"));
        }
        EXPECT_TRUE(answers404(server.boundPort()));
        std::this_thread::sleep_for(200ms);  // every loop back in its wait
        EXPECT_LT(timeToStop(server), kFallBack / 12);
        EXPECT_EQ(server.running, 0);
        EXPECT_EQ(server.listenSocket, INVALID_SOCKET);
    }
}

// A listening socket closed from outside, whose number another socket then
// takes: the loops tell it from theirs, every one ends, and none touches
// the newcomer, which stays open and usable.
TEST(Accept, AListenerClosedFromOutsideEndsEveryLoopAndItsNumberIsLeftToTheNewOwner) {
    brellind::TimeLimits limits;
    limits.drainIdleMs = 100;  // the loops look at their listener again this often
    auto& server = startOnLoopback<PlainServer>(limits);
    const std::uint16_t port = server.boundPort();
    ASSERT_TRUE(answers404(port));
    std::this_thread::sleep_for(100ms);  // every loop back in its wait

    const SOCKET ours = server.listenSocket;
    testos::closeSocket(ours);
    // Another part of the program makes sockets, until one has the number
    // (under Wine the first one made may not have it yet).
    testos::Socket stranger = testos::kNoSocket;
    std::vector<testos::Socket> others;
    for (int i = 0; i < 64 && stranger == testos::kNoSocket; ++i) {
        const testos::Socket made = testos::tcpSocket();
        if (made == ours) {
            stranger = made;
        } else {
            others.push_back(made);
        }
    }
    for (const testos::Socket other : others) testos::closeSocket(other);
    if (stranger == testos::kNoSocket) {
        EXPECT_TRUE(eventually([&] { return server.running == 0; }));
        GTEST_SKIP() << "no socket made took the closed listener's number";
    }

    EXPECT_TRUE(eventually([&] { return server.running == 0; }));
    EXPECT_EQ(server.listenSocket, INVALID_SOCKET);
    EXPECT_TRUE(testos::socketOpen(stranger));
    // Every loop has ended: the stop has nothing to wait for, and the same
    // object starts again.
    EXPECT_LT(timeToStop(server), kFallBack / 12);
    ASSERT_TRUE(server.start(port, "127.0.0.1"));
    EXPECT_TRUE(answers404(port));

    // The newcomer works as if nothing had happened under its number.
    ASSERT_TRUE(testos::connectToLoopback(stranger, port));
    const std::string request = "GET /stranger HTTP/1.1\r\n\r\n";
    ASSERT_EQ(testos::sendSome(stranger, request.data(), request.size()),
              static_cast<long>(request.size()));
    EXPECT_EQ(readToClose(stranger), kNotFoundReply);
    testos::closeSocket(stranger);
    server.stop();
}

// More handlers that block than the server has accept loops: each loop
// serves what it accepts itself, so all of them may be held at once.
constexpr std::size_t kBlockedHandlers = 6;

// Sends a whole request, and waits until its handler has it.
std::unique_ptr<LoopbackClient> heldClient(RecordingServer& server, std::uint16_t port) {
    const std::size_t seen = server.count();
    auto client = std::make_unique<LoopbackClient>(port);
    EXPECT_TRUE(client->send("GET /held HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(server.waitForRequests(seen + 1));
    return client;
}

// Handlers that block hold their loops, never the accepting: while every
// loop serves one, another thread accepts, and each client reaches its
// handler.
TEST(Accept, HandlersThatBlockEveryLoopLeaveTheAcceptingToAnotherThread) {
    auto& server = startOnLoopback<RecordingServer>();
    const std::uint16_t port = server.boundPort();
    server.hold(true);
    std::vector<std::unique_ptr<LoopbackClient>> held;
    for (std::size_t i = 0; i < kBlockedHandlers; ++i) held.push_back(heldClient(server, port));
    EXPECT_EQ(server.count(), kBlockedHandlers);
    server.hold(false);
    for (auto& client : held) EXPECT_EQ(client->readToEnd().bytes, kNotFoundReply);
    EXPECT_TRUE(answers404(port));
    server.stop();
}

// A burst of requests whose handlers all block reaches its handlers, every
// one of them running at once: none waits for another to return. How soon
// they are reached is the benchmark's to measure (bench/compare.sh
// --slow-handlers); a loaded machine stretches it towards the waiter's
// own pace, so the bound here only stands for a hang.
TEST(Accept, ABurstOfHandlersThatBlockAllRunAtOnce) {
    constexpr std::size_t kBurst = 400;
    constexpr auto kWholeBurst = 120s;  // 22 s seen under Wine on two busy cores
    auto& server = startOnLoopback<RecordingServer>();
    const std::uint16_t port = server.boundPort();
    server.hold(true);
    std::vector<std::unique_ptr<LoopbackClient>> held;
    for (std::size_t i = 0; i < kBurst; ++i) {
        held.push_back(std::make_unique<LoopbackClient>(port));
        ASSERT_TRUE(held.back()->send("GET /held HTTP/1.1\r\n\r\n"));
    }
    EXPECT_TRUE(server.waitForRequests(kBurst, kWholeBurst)) << server.count() << " of " << kBurst;
    server.hold(false);
    for (auto& client : held) EXPECT_EQ(client->readToEnd().bytes, kNotFoundReply);
    server.stop();
    for (auto& client : held) client->close();
    EXPECT_TRUE(server.waitForConnections(5000));
}

// A drain that a loop keeps ends at its idle limit even while that loop
// serves a handler that blocks: the waiter takes it over.
TEST(Accept, ADrainEndsInTimeWhileItsLoopServesAHandlerThatBlocks) {
    brellind::TimeLimits limits;
    limits.drainIdleMs = 200;
    auto& server = startOnLoopback<RecordingServer>(limits);
    const std::uint16_t port = server.boundPort();
    LoopbackClient lingering(port);  // reads its answer and never closes
    ASSERT_TRUE(lingering.send("GET /answered HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(server.waitForRequests(1));
    const SOCKET drained = server.seen().front().socket;
    EXPECT_EQ(lingering.readToEnd().bytes, kNotFoundReply);

    // Every loop blocks, the one that keeps the drain among them.
    server.hold(true);
    std::vector<std::unique_ptr<LoopbackClient>> held;
    for (std::size_t i = 0; i < kBlockedHandlers; ++i) held.push_back(heldClient(server, port));
    // Well before the handlers are let go (ten seconds): at its idle limit.
    EXPECT_TRUE(eventually([&] { return !serverSocketOpen(drained, lingering.localPort()); },
                           std::chrono::milliseconds(2000)));
    server.hold(false);
    for (auto& client : held) EXPECT_EQ(client->readToEnd().bytes, kNotFoundReply);
    server.stop();
    for (auto& client : held) client->close();
    EXPECT_TRUE(server.waitForConnections(5000));
}

// A loop keeps the connections it accepts for a moment while their request
// start comes; should it meanwhile serve a handler that blocks, the waiter
// takes them on. Silent clients come just before each held one, so that
// some of them wait in the set of the loop that blocks.
TEST(Accept, ConnectionsALoopKeepsGoOnWhileItServesAHandlerThatBlocks) {
    constexpr int kSilentBeforeEach = 8;
    auto& server = startOnLoopback<RecordingServer>();
    server.hold(true, "/held");
    const std::uint16_t port = server.boundPort();
    std::vector<std::unique_ptr<LoopbackClient>> silent;
    std::vector<std::unique_ptr<LoopbackClient>> held;
    for (std::size_t i = 0; i < kBlockedHandlers; ++i) {
        for (int j = 0; j < kSilentBeforeEach; ++j) {
            silent.push_back(std::make_unique<LoopbackClient>(port));
        }
        held.push_back(std::make_unique<LoopbackClient>(port));
        ASSERT_TRUE(held.back()->send("GET /held HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(server.waitForRequests(held.size()));
    }
    for (auto& client : silent) ASSERT_TRUE(client->send("GET /free HTTP/1.1\r\n\r\n"));
    // Well before the handlers are let go (ten seconds).
    for (auto& client : silent) EXPECT_EQ(client->readToEnd(3s).bytes, kNotFoundReply);
    server.hold(false);
    for (auto& client : held) EXPECT_EQ(client->readToEnd().bytes, kNotFoundReply);
    server.stop();
    for (auto& client : silent) client->close();
    for (auto& client : held) client->close();
    EXPECT_TRUE(server.waitForConnections(5000));
}

// Under a cap of descriptors each one the server holds idle is a client
// fewer: it holds its listener, its waiter's set and wake-up, and one set
// for each accept loop, which needs no wake-up of its own.
TEST(Accept, AnIdleServerHoldsOnlyTheDescriptorsItNeeds) {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
    if (!testos::openFileLimit(&soft, &hard)) GTEST_SKIP() << "no limit of descriptors here";
    constexpr int kListener = 1;
    constexpr int kWaiter = 2;
    const int loops =
        std::min(brellind::detail::threads::coresAvailable(), brellind::detail::kMostAcceptLoops);
    const int before = testos::openHandleCount();
    auto& server = startOnLoopback<PlainServer>();
    EXPECT_EQ(testos::openHandleCount() - before, kListener + kWaiter + loops);
    EXPECT_TRUE(answers404(server.boundPort()));
    server.stop();
}

// Counts the handlers that run at once. Each takes a couple of
// milliseconds: less than the waiter lets one run before it takes it for
// stalled.
class BusyServer : public Brellind {
public:
    bool onRequest(SOCKET, const char*, StringMap*) override {
        const int now = ++running_;
        int most = most_.load();
        while (now > most && !most_.compare_exchange_weak(most, now)) {
        }
        std::this_thread::sleep_for(2ms);
        --running_;
        return false;
    }
    std::atomic<int> most_{0};

private:
    std::atomic<int> running_{0};
};

// Handlers that keep every loop busy without blocking long get more threads
// to run on while the process may run on more cores than there are loops.
// Many clients, so that a connection waits for every loop.
TEST(Accept, HandlersThatKeepEveryLoopBusyRunOnMoreThreadsThanTheLoopsWhileCoresAreLeft) {
    constexpr int kClients = 64;
    const int cores = brellind::detail::threads::coresAvailable();
    if (cores <= brellind::detail::kMostAcceptLoops) {
        GTEST_SKIP() << "a loop for each of the " << cores << " cores already";
    }
    if (testos::underWine()) {
        GTEST_SKIP() << "the loops are not kept busy by handlers of a few milliseconds here";
    }
    auto& server = startOnLoopback<BusyServer>();
    const std::uint16_t port = server.boundPort();
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            while (server.most_ <= brellind::detail::kMostAcceptLoops &&
                   std::chrono::steady_clock::now() < until) {
                LoopbackClient client(port);
                if (!client.send("GET /busy HTTP/1.1\r\n\r\n")) return;
                client.readToEnd();
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_GT(server.most_, brellind::detail::kMostAcceptLoops);
    server.stop();
    EXPECT_TRUE(server.waitForConnections(5000));
}

}  // namespace
