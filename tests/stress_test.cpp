// SPDX-License-Identifier: MIT
// Bounded stress on loopback: many clients at once, hostile timings and
// input. Each case checks that an ordinary client is served meanwhile and
// that the server's threads return to their idle count afterwards. The
// limits are short, so that the whole suite takes seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/test_server.h"

namespace {

using Clients = std::vector<std::unique_ptr<LoopbackClient>>;

brellind::TimeLimits shortLimits() {
    brellind::TimeLimits limits;
    limits.requestMs = 600;
    limits.drainIdleMs = 200;
    limits.drainTotalMs = 600;
    limits.sendStallMs = 200;
    limits.sendMinBytes = 16 * 1024;
    return limits;
}

// Generous: behind thousands of connections in the accept queue, under a
// sanitizer that slows every thread start, an answer takes seconds.
bool answers404(std::uint16_t port) {
    LoopbackClient client(port);
    return client.send("GET /ordinary HTTP/1.1\r\n\r\n") &&
           client.readToEnd(30s).bytes == kNotFoundReply;
}

// Measures the server's idle thread count at the start of a case and
// checks, at its end, that an ordinary client is answered and that the
// threads have come back down.
class Stress : public ::testing::Test {
protected:
    // Thousands of connections take a descriptor each.
    static void SetUpTestSuite() { ASSERT_TRUE(Brellind::raiseOpenFileLimit()); }

    template <class S = PlainServer>
    S& startServer(const brellind::TimeLimits& limits = shortLimits()) {
        S& server = startOnLoopback<S>(limits);
        port_ = server.boundPort();
        idleThreads_ = testos::threadCount();
        return server;
    }
    void expectServedMeanwhile() { EXPECT_TRUE(answers404(port_)); }
    void expectThreadsBackToIdle() {
        EXPECT_TRUE(eventually([&] { return testos::threadCount() <= idleThreads_; }, 20s))
            << testos::threadCount() << " threads, idle " << idleThreads_;
    }
    Clients connect(int count) {
        Clients clients;
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<LoopbackClient>(port_));
            EXPECT_TRUE(clients.back()->connected()) << i;
        }
        return clients;
    }
    std::uint16_t port_ = 0;
    int idleThreads_ = 0;
};

TEST_F(Stress, ThousandsHeldOpenWithoutARequestAreEachAnsweredLater) {
    constexpr int kHeld = 2000;
    brellind::TimeLimits limits = shortLimits();
    limits.requestMs = 60000;  // they wait on purpose
    startServer(limits);
    Clients held = connect(kHeld);
    expectServedMeanwhile();

    int answered = 0;
    for (auto& client : held) ASSERT_TRUE(client->send("GET /held HTTP/1.1\r\n\r\n"));
    for (auto& client : held) answered += client->readToEnd(20s).bytes == kNotFoundReply;
    EXPECT_EQ(answered, kHeld);
    held.clear();
    expectThreadsBackToIdle();
}

TEST_F(Stress, SlowLorisClientsAreCutAtTheIntakeLimit) {
    constexpr int kLoris = 100;
    startServer();
    Clients loris = connect(kLoris);
    std::atomic<bool> done{false};
    // A byte every 100 ms each, never a line feed, for at most 5 s.
    std::thread trickle([&] {
        for (int round = 0; round < 50 && !done; ++round) {
            for (auto& client : loris) client->send("G");
            std::this_thread::sleep_for(100ms);
        }
    });
    expectServedMeanwhile();
    int cut = 0;
    for (auto& client : loris) cut += closesWithoutReply(*client, 5s);
    done = true;
    trickle.join();
    EXPECT_EQ(cut, kLoris);
    loris.clear();
    expectThreadsBackToIdle();
}

TEST_F(Stress, ClientsThatNeverCloseAreCutAtTheDrainLimit) {
    constexpr int kStaying = 200;
    startServer();
    Clients staying = connect(kStaying);
    for (auto& client : staying) ASSERT_TRUE(client->send("GET /stay HTTP/1.1\r\n\r\n"));
    for (auto& client : staying) EXPECT_EQ(client->readToEnd().bytes, kNotFoundReply);
    expectServedMeanwhile();
    // They keep their sockets open; the server's threads must go anyway.
    expectThreadsBackToIdle();
}

// On /block, makes its socket blocking with no receive timeout and waits in
// a receive of its own until the client sends a byte or goes; declines
// every other path.
class BlockingServer : public Brellind {
public:
    bool onRequest(SOCKET socket, const char* path, StringMap*) override {
        if (std::string(path) != "/block") return false;
        if (!testos::setBlocking(socket, true) || !testos::setReceiveTimeout(socket, 0))
            return false;
        blocked = true;
        char byte = 0;
        testos::receiveSome(socket, &byte, 1);
        blocked = false;
        return true;
    }

    std::atomic<bool> blocked{false};
};

// No thread that others wait on is ever a handler's: one that blocks for
// as long as its client likes holds its own thread and no other.
TEST_F(Stress, AHandlerBlockedOnItsSocketDelaysNoneOfTheConnectionsWaitingMeanwhile) {
    constexpr int kWaiting = 100;
    brellind::TimeLimits limits = shortLimits();
    limits.requestMs = 60000;  // they wait on purpose
    auto& server = startServer<BlockingServer>(limits);
    Clients waiting = connect(kWaiting);  // accepted, with no request yet
    LoopbackClient blocker(port_);
    ASSERT_TRUE(blocker.send("GET /block HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return server.blocked.load(); }));

    for (auto& client : waiting) ASSERT_TRUE(client->send("GET /waited HTTP/1.1\r\n\r\n"));
    int answered = 0;
    for (auto& client : waiting) answered += client->readToEnd(10s).bytes == kNotFoundReply;
    EXPECT_EQ(answered, kWaiting);
    expectServedMeanwhile();
    EXPECT_TRUE(server.blocked);

    ASSERT_TRUE(blocker.send("x"));  // the handler's receive returns
    EXPECT_TRUE(blocker.readToEnd().closed);
    EXPECT_FALSE(server.blocked);
    waiting.clear();
    expectThreadsBackToIdle();
}

// Answers /large with a 4 MiB body and /huge with a 16 MiB one, more than
// the socket buffers of both ends can hold at their default maximums, so
// that a client that never reads it is sure to stall the send.
class LargeBodyServer : public Brellind {
public:
    static const std::string& body() { return bodyOf<4>(); }
    static const std::string& hugeBody() { return bodyOf<16>(); }
    bool onRequest(SOCKET socket, const char* path, StringMap*) override {
        const std::string route(path);
        const std::string* bytes = route == "/large"  ? &body()
                                   : route == "/huge" ? &hugeBody()
                                                      : nullptr;
        if (bytes == nullptr) return false;
        const bool sent =
            sendResponse(socket, bytes->data(), static_cast<std::int32_t>(bytes->size()), nullptr);
        if (bytes == &hugeBody()) hugeSendEnded = true;
        return sent;
    }
    std::atomic<bool> hugeSendEnded{false};

private:
    // Never destroyed: a detached worker may still be sending it at exit.
    template <int kMiB>
    static const std::string& bodyOf() {
        static const auto* const bytes = new std::string(kMiB << 20, 'b');
        return *bytes;
    }
};

TEST_F(Stress, SlowReadersThatKeepReadingGetEveryByteAndOneThatStopsIsReset) {
    constexpr int kReaders = 20;
    // A reader takes 16 KiB every 5 ms, a thousand times what the window
    // asks. The window is long because on a machine crowded with parallel
    // sanitizer builds a reader thread can go unscheduled for seconds (under
    // the thread sanitizer beside another such run, 13 of 20 readers once
    // went more than 2.5 s without taking 16 KiB), which a short window
    // takes for a reader that stopped.
    brellind::TimeLimits limits = shortLimits();
    limits.sendStallMs = 5000;
    // Nor is the request limit under test: twenty readers that connect at
    // once on such a machine may each wait long between connect and send.
    limits.requestMs = 10000;
    auto& server = startServer<LargeBodyServer>(limits);
    auto stopped = std::make_unique<LoopbackClient>();
    stopped->setReceiveBuffer(16 * 1024);
    ASSERT_TRUE(stopped->connectTo(port_));
    ASSERT_TRUE(stopped->send("GET /huge HTTP/1.1\r\n\r\n"));

    // What each reader that did not get the whole body saw, for the message.
    std::mutex shortfallsLock;
    std::string shortfalls;
    std::atomic<int> whole{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&, i] {
            const auto began = std::chrono::steady_clock::now();
            LoopbackClient reader;
            reader.setReceiveBuffer(16 * 1024);
            const bool asked =
                reader.connectTo(port_) && reader.send("GET /large HTTP/1.1\r\n\r\n");
            const Received reply = asked ? reader.readSlowly(16 * 1024, 5ms, 60s) : Received{};
            if (reply.closed && reply.bytes.size() > LargeBodyServer::body().size()) {
                ++whole;
                return;
            }
            const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - began)
                                    .count();
            const std::lock_guard<std::mutex> lock(shortfallsLock);
            shortfalls += "\n  reader " + std::to_string(i) + ": " +
                          (asked ? "" : "could not ask, ") + std::to_string(reply.bytes.size()) +
                          " bytes, " +
                          (reply.reset    ? "reset"
                           : reply.closed ? "closed"
                                          : "neither") +
                          ", after " + std::to_string(tookMs) + " ms";
        });
    }
    expectServedMeanwhile();
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(whole, kReaders) << "readers short of the whole body:" << shortfalls;

    // Only once the server has given up may the stopped client read, or
    // its reading would carry the send on.
    EXPECT_TRUE(eventually([&] { return server.hugeSendEnded.load(); }, 20s));
    const Received cut = stopped->readToEnd(10s);
    EXPECT_LT(cut.bytes.size(), LargeBodyServer::hugeBody().size());
    if (!testos::resetsReadAsEnd()) {
        EXPECT_TRUE(cut.reset);
    }
    stopped.reset();
    expectThreadsBackToIdle();
}

TEST_F(Stress, ResetsBeforeDuringAndAfterTheRequestAndDuringAResponse) {
    constexpr int kEach = 200;
    startServer<LargeBodyServer>();
    for (int i = 0; i < kEach; ++i) {
        LoopbackClient(port_).resetAbruptly();

        LoopbackClient during(port_);
        during.send("GET /lar");
        during.resetAbruptly();

        LoopbackClient after(port_);
        after.send("GET /x HTTP/1.1\r\n\r\n");
        after.resetAbruptly();

        LoopbackClient response(port_);
        response.send("GET /large HTTP/1.1\r\n\r\n");
        if (i % 10 == 0) response.readSlowly(4096, 0ms, 5ms);  // some of it read
        response.resetAbruptly();
    }
    expectServedMeanwhile();
    expectThreadsBackToIdle();
}

// How an odd input's client sends it.
enum class Sending { kWhole, kWholeThenEnd, kBytewise };

// What its client may see: the 404 and the close, or else (for input the
// server may not take for a request) nothing or the 404, then the close
// or a reset.
enum class Outcome { kAnswered, kAnsweredOrNot };

struct OddInput {
    const char* name;
    std::string bytes;
    Sending sending;
    Outcome outcome;
};

bool meets(Outcome outcome, const Received& reply) {
    if (outcome == Outcome::kAnswered) return reply.bytes == kNotFoundReply && reply.closed;
    return (reply.bytes.empty() || reply.bytes == kNotFoundReply) && (reply.closed || reply.reset);
}

// What a client saw, for the failure message: its first kShownBytes
// bytes, line ends escaped and other unprintable bytes as dots, how it
// ended, and how long its send and its read took.
std::string describe(const Received& reply, bool sent, std::chrono::milliseconds sending,
                     std::chrono::milliseconds reading) {
    constexpr std::size_t kShownBytes = 64;
    std::string shown;
    for (const char byte : reply.bytes.substr(0, kShownBytes)) {
        if (byte == '\r') {
            shown += "\\r";
        } else if (byte == '\n') {
            shown += "\\n";
        } else if (std::isprint(static_cast<unsigned char>(byte))) {
            shown += byte;
        } else {
            shown += '.';
        }
    }
    return std::to_string(reply.bytes.size()) + " bytes \"" + shown + "\"" +
           (reply.closed  ? ", closed"
            : reply.reset ? ", reset"
                          : ", neither closed nor reset") +
           (sent ? "" : ", send refused") + ", sent in " + std::to_string(sending.count()) +
           " ms, read for " + std::to_string(reading.count()) + " ms";
}

// Odd but legal input, each with its defined outcome, many at once.
TEST_F(Stress, OddInputGetsItsDefinedOutcomeWhole) {
    constexpr int kClientsEach = 20;
    // A request sent a byte per packet takes a turn of the scheduler per
    // byte: on a loaded two-core machine under the sanitizers, 80 clients
    // at once have taken 3 s for its 27 bytes, past the short request
    // limit, which cut them before their request was in. That cut is the
    // slow-loris case's to test; here the request limit is well beyond
    // any such send.
    constexpr int kRequestMs = 20000;
    // The server answers or cuts a connection within the request limit,
    // and closes within the drain's after its answer; beyond both, what a
    // loaded machine takes to schedule the threads.
    constexpr std::chrono::milliseconds kLoadedMargin = 10s;
    brellind::TimeLimits limits = shortLimits();
    limits.requestMs = kRequestMs;
    startServer(limits);
    const std::chrono::milliseconds outcomeLimit =
        std::chrono::milliseconds(limits.requestMs + limits.drainTotalMs) + kLoadedMargin;
    std::mt19937 random(11);
    std::string garbage(4096, '\0');
    for (char& byte : garbage) byte = static_cast<char>(random());
    garbage[3000] = '\n';
    const OddInput inputs[] = {
        {"a 5 MiB body behind the request line",
         "GET /upload HTTP/1.1\r\n\r\n" + std::string(5 << 20, 'x'), Sending::kWholeThenEnd,
         Outcome::kAnswered},
        {"pipelined requests: one answer only",
         "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n\r\n", Sending::kWhole,
         Outcome::kAnswered},
        {"binary garbage", garbage, Sending::kWhole, Outcome::kAnsweredOrNot},
        {"one byte per packet", "GET /slow?a=1 HTTP/1.1\r\n\r\n", Sending::kBytewise,
         Outcome::kAnswered},
    };

    std::mutex failuresMutex;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClientsEach; ++i) {
        for (const OddInput& input : inputs) {
            clients.emplace_back([&, i] {
                const auto began = std::chrono::steady_clock::now();
                LoopbackClient client(port_);
                const bool sent = input.sending == Sending::kBytewise
                                      ? client.sendBytewise(input.bytes)
                                      : client.send(input.bytes);
                if (input.sending == Sending::kWholeThenEnd) client.shutdownWrite();
                const auto readFrom = std::chrono::steady_clock::now();
                const Received reply = client.readToEnd(outcomeLimit);
                if (meets(input.outcome, reply)) return;
                using std::chrono::duration_cast;
                using std::chrono::milliseconds;
                const auto now = std::chrono::steady_clock::now();
                const std::string seen =
                    describe(reply, sent, duration_cast<milliseconds>(readFrom - began),
                             duration_cast<milliseconds>(now - readFrom));
                const std::lock_guard<std::mutex> lock(failuresMutex);
                failures.push_back(std::string(input.name) + ", client " + std::to_string(i) +
                                   ": " + seen);
            });
        }
    }
    expectServedMeanwhile();
    for (std::thread& client : clients) client.join();
    std::string named;
    for (const std::string& failure : failures) named += "\n  " + failure;
    EXPECT_TRUE(failures.empty()) << failures.size() << " clients saw another outcome:" << named;
    expectThreadsBackToIdle();
}

}  // namespace
