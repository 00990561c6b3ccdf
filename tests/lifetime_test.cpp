// SPDX-License-Identifier: MIT
// Ending a server: stopped, waited for and destroyed, on the stack or the
// heap, with clients in flight or still connecting. Under the address and
// thread sanitizers any thread left in a destroyed server is a report. The
// last server leaves no thread behind, and a debug build stops a program
// that destroys a server without ending it first.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_server.h"
#include "thread_reuse.h"

using namespace brellind::detail;

namespace {

#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

using Clients = std::vector<std::unique_ptr<LoopbackClient>>;

// The facility's park time for one test, its own restored after.
class ParkTime {
public:
    explicit ParkTime(std::uint32_t milliseconds) { threads::setParkMilliseconds(milliseconds); }
    ~ParkTime() { threads::setParkMilliseconds(threads::kDefaultParkMs); }
    ParkTime(const ParkTime&) = delete;
    ParkTime& operator=(const ParkTime&) = delete;
};

// A site whose handler uses members of its own, as most do; so it stops and
// waits in its own destructor, before those members are gone.
class Greeter : public Brellind {
public:
    explicit Greeter(std::chrono::milliseconds pause) : pause_(pause) {
        limits.drainIdleMs = 100;  // clients that never close keep no test waiting
        limits.drainTotalMs = 500;
    }
    ~Greeter() override {
        stop();
        waitForConnections(-1);
    }

    bool onRequest(SOCKET socket, const char*, StringMap*) override {
        ++entered_;
        std::this_thread::sleep_for(pause_);
        return sendResponse(socket, greeting_.data(), static_cast<std::int32_t>(greeting_.size()),
                            nullptr);
    }

    int entered() const { return entered_; }
    static std::string reply() {
        return "HTTP/1.1 200 OK\r\nConnection:Close\r\nServer:Varnetick\r\n\r\n" +
               std::string(kGreetingBytes, 'g');
    }

private:
    static constexpr std::size_t kGreetingBytes = 4096;
    const std::chrono::milliseconds pause_;
    const std::string greeting_ = std::string(kGreetingBytes, 'g');  // freed with the object
    std::atomic<int> entered_{0};
};

// `count` clients whose requests have all reached the handler.
Clients inFlight(Greeter& site, int count) {
    Clients clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<LoopbackClient>(site.boundPort()));
        EXPECT_TRUE(clients.back()->send("GET / HTTP/1.1\r\n\r\n"));
    }
    EXPECT_TRUE(eventually([&] { return site.entered() == count; }));
    return clients;
}

TEST(Lifetime, StoppedWaitedForAndDestroyedOnTheStackManyTimes) {
    constexpr int kClients = 8;
    for (int round = 0; round < 20; ++round) {
        Clients clients;
        {
            Greeter site(20ms);
            ASSERT_TRUE(site.start(0, "127.0.0.1")) << round;
            clients = inFlight(site, kClients);
            site.stop();
            for (auto& client : clients) {
                EXPECT_EQ(client->readToEnd().bytes, Greeter::reply()) << round;
                client->close();
            }
            EXPECT_TRUE(site.waitForConnections(10000)) << round;
        }
    }
}

TEST(Lifetime, DeletedWhileItsHandlersRun) {
    auto* site = new Greeter(100ms);
    ASSERT_TRUE(site->start(0, "127.0.0.1"));
    const std::uint16_t port = site->boundPort();
    Clients clients = inFlight(*site, 8);

    delete site;  // returns once every handler has answered and every socket is closed
    for (auto& client : clients) EXPECT_EQ(client->readToEnd().bytes, Greeter::reply());
    EXPECT_FALSE(LoopbackClient(port).connected());
}

TEST(Lifetime, DestroyedWhileClientsKeepConnecting) {
    auto site = std::make_unique<Greeter>(0ms);
    ASSERT_TRUE(site->start(0, "127.0.0.1"));
    const std::uint16_t port = site->boundPort();
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> connecting;
    for (int i = 0; i < 4; ++i) {
        connecting.emplace_back([&] {
            for (int n = 0; n < 2000 && !done; ++n) {
                LoopbackClient client(port);
                if (!client.connected()) continue;  // refused once the server is gone
                client.send("GET / HTTP/1.1\r\n\r\n");
                answered += client.readToEnd(2s).bytes == Greeter::reply();
            }
        });
    }
    EXPECT_TRUE(eventually([&] { return answered > 20; }));
    site.reset();
    done = true;
    for (std::thread& thread : connecting) thread.join();
    EXPECT_FALSE(LoopbackClient(port).connected());
}

TEST(Lifetime, DestroyedWhileListeningFreesItsPort) {
    std::uint16_t port = 0;
    {
        Greeter server(0ms);
        ASSERT_TRUE(server.start(0, "127.0.0.1"));
        port = server.boundPort();
    }
    EXPECT_FALSE(LoopbackClient(port).connected());
    Greeter again(0ms);
    EXPECT_TRUE(again.start(port, "127.0.0.1"));
}

// The pattern every derived class follows, ended while one client is still
// sending its request line and another is in the handler: both get the
// derived class's answer, never the base class's 404, and no thread is
// left in the object (the thread sanitizer sees any).
TEST(Lifetime, TheDocumentedEndingAnswersEveryClientInFlight) {
    constexpr int kRounds = 200;
    const auto answered = [](LoopbackClient& client, int round) {
        const std::string reply = client.readToEnd().bytes;
        EXPECT_TRUE(reply == Greeter::reply()) << round << ": " << reply.substr(0, 40);
    };
    for (int round = 0; round < kRounds; ++round) {
        auto site = std::make_unique<Greeter>(5ms);
        ASSERT_TRUE(site->start(0, "127.0.0.1")) << round;
        // Connected first, so that by the time the other is in its handler
        // the accept loops have taken this one too (one still queued for a
        // loop is dropped when the listener closes, as it should be).
        LoopbackClient inIntake(site->boundPort());
        ASSERT_TRUE(inIntake.send("GET /"));
        LoopbackClient inHandler(site->boundPort());
        ASSERT_TRUE(inHandler.send("GET / HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(eventually([&] { return site->entered() == 1; })) << round;
        std::this_thread::sleep_for(5ms);
        std::thread ending([&] { site.reset(); });
        std::this_thread::sleep_for(1ms);  // the ending has begun, or is about to
        EXPECT_TRUE(inIntake.send(" HTTP/1.1\r\n\r\n"));
        answered(inHandler, round);
        answered(inIntake, round);
        inHandler.close();
        inIntake.close();
        ending.join();
    }
}

TEST(Lifetime, TheLastServerLeavesNoThreadOfTheLibrary) {
    // A sanitizer starts a thread of its own beside the first thread made.
    std::thread([] {}).join();
    const int before = testos::threadCount();
    // Parked far past the bound below, a thread the destructor left parked
    // is still counted when the bound ends, however loaded the machine.
    const ParkTime parkedPastTheBound(60000);
    {
        auto site = std::make_unique<Greeter>(0ms);
        ASSERT_TRUE(site->start(0, "127.0.0.1"));
        Clients clients = inFlight(*site, 8);
        for (auto& client : clients) EXPECT_EQ(client->readToEnd().bytes, Greeter::reply());
        EXPECT_GT(testos::threadCount(), before);
    }
    // Joined before the destructor returned. Linux counts a joined thread
    // until it is reaped, a moment after the join (seconds on a loaded
    // machine under the thread sanitizer): the bound covers that.
    EXPECT_TRUE(eventually([&] { return testos::threadCount() == before; }, 20s))
        << testos::threadCount() << " threads, " << before << " before";
}

TEST(Lifetime, AServerThatLivesKeepsThePool) {
    Greeter keeper(0ms);
    std::size_t used = 0;
    {
        Greeter site(0ms);
        ASSERT_TRUE(site.start(0, "127.0.0.1"));
        Clients clients = inFlight(site, 4);
        for (auto& client : clients) EXPECT_EQ(client->readToEnd().bytes, Greeter::reply());
        used = threads::liveThreadCount();
    }
    // At least an accept loop and the waiter ran; every thread the server
    // used parks for the next server's connections.
    EXPECT_GE(used, 2u);
    EXPECT_TRUE(eventually([&] { return threads::parkedThreadCount() >= used; }));
}

// The facility's threads live while any server does, and end with the
// last, which frees all the facility holds; the next server makes it anew
// and serves as the first did. Each row is run for several rounds.
TEST(Lifetime, TheLastServerEndsTheThreadsAndTheNextOneServesAgain) {
    struct Row {
        const char* name;
        int servers;             // alive at once; the first made ends last
        bool lastEndsElsewhere;  // destroyed on a thread of its own
    };
    const Row rows[] = {
        {"one server at a time", 1, false},
        {"two at once", 2, false},
        {"two at once, the last destroyed on another thread", 2, true},
    };
    constexpr int kRounds = 3;
    constexpr int kClients = 3;
    ASSERT_TRUE(endKeptServers());  // their hold would keep the facility
    for (const Row& row : rows) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(row.name) + ", round " + std::to_string(round));
            std::vector<std::unique_ptr<Greeter>> sites;
            for (int i = 0; i < row.servers; ++i) {
                sites.push_back(std::make_unique<Greeter>(0ms));
                ASSERT_TRUE(sites.back()->start(0, "127.0.0.1"));
                Clients clients = inFlight(*sites.back(), kClients);
                for (auto& client : clients) EXPECT_EQ(client->readToEnd().bytes, Greeter::reply());
            }
            while (sites.size() > 1) {
                sites.pop_back();
                EXPECT_GT(threads::liveThreadCount(), 0u) << "the first server keeps the threads";
            }
            if (row.lastEndsElsewhere) {
                std::thread([&] { sites.clear(); }).join();
            } else {
                sites.clear();
            }
            EXPECT_EQ(threads::liveThreadCount(), 0u);
            EXPECT_EQ(threads::parkedThreadCount(), 0u);
        }
    }
}

// With another server alive, the destructor cannot count on the last
// server's join of every thread: it waits for its own accept loops, whose
// last steps after serving touch the server. Under the address sanitizer
// any loop still at those steps after the destructor is a report.
TEST(Lifetime, DestroyedOverAndOverWhileAnotherServerServes) {
    const int rounds = testos::underWine() ? 100 : 1000;
    Greeter keeper(0ms);
    ASSERT_TRUE(keeper.start(0, "127.0.0.1"));
    std::atomic<bool> done{false};
    std::thread keeperClient([&] {
        for (int n = 0; n < 100000 && !done; ++n) {
            LoopbackClient client(keeper.boundPort());
            client.send("GET / HTTP/1.1\r\n\r\n");
            client.readToEnd(2s);
        }
    });
    for (int round = 0; round < rounds; ++round) {
        auto site = std::make_unique<Greeter>(1ms);
        ASSERT_TRUE(site->start(0, "127.0.0.1")) << round;
        LoopbackClient client(site->boundPort());
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n")) << round;
        // Its close already in, the thread that serves it closes it at
        // once after the answer, and may still be on its way out of the
        // loop when the destructor's wait for the connection ends.
        client.shutdownWrite();
        ASSERT_TRUE(eventually([&] { return site->entered() == 1; })) << round;
        site->stop();
        ASSERT_EQ(client.readToEnd().bytes, Greeter::reply()) << round;
        client.close();
        site.reset();
    }
    done = true;
    keeperClient.join();
}

// Destroyed while it listens, without the derived class's stop and wait.
class Careless : public Brellind {};

void destroyCarelessly() {
    Careless server;
    if (server.start(0, "127.0.0.1")) std::this_thread::sleep_for(10ms);
}

TEST(LifetimeDeathTest, ADebugBuildStopsAServerDestroyedWithoutItsEnding) {
    if (!kDebugBuild) GTEST_SKIP() << "a release build stops and waits in the base destructor";
    if (kThreadSanitizer) GTEST_SKIP() << "death tests fork, which the thread sanitizer dislikes";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(destroyCarelessly(), "must call stop\\(\\) and then waitForConnections\\(-1\\)");
}

TEST(Lifetime, TheWaitIsBoundedWhileAHandlerHolds) {
    auto& server = startOnLoopback<RecordingServer>();
    server.hold(true);
    LoopbackClient client(server.boundPort());
    ASSERT_TRUE(client.send("GET /held HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(server.waitForRequests(1));
    server.stop();

    EXPECT_FALSE(server.waitForConnections(100));
    server.hold(false);
    EXPECT_EQ(client.readToEnd().bytes, kNotFoundReply);
    client.close();
    EXPECT_TRUE(server.waitForConnections(5000));
    EXPECT_TRUE(server.waitForConnections(0));  // nothing left: at once
}

// Stops its server from a handler and waits for the other connections.
class ClosingSite : public Brellind {
public:
    bool onRequest(SOCKET socket, const char*, StringMap*) override {
        stop();
        static constexpr char kDone[] = "done";
        static constexpr char kTimedOut[] = "timed out";
        const char* body = waitForConnections(5000) ? kDone : kTimedOut;
        return sendResponse(socket, body, static_cast<std::int32_t>(std::strlen(body)), nullptr);
    }
};

TEST(Lifetime, AHandlerThatWaitsDoesNotWaitForItsOwnConnection) {
    auto& server = startOnLoopback<ClosingSite>();
    LoopbackClient client(server.boundPort());
    ASSERT_TRUE(client.send("GET /close HTTP/1.1\r\n\r\n"));
    const std::string reply = client.readToEnd(10s).bytes;
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "done");
}

}  // namespace
