// SPDX-License-Identifier: MIT
// The response writer, byte for byte, over a connected loopback pair.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "send_all.h"
#include "support/case_name.h"
#include "support/test_platform.h"
#include "support/test_server.h"

namespace {

using namespace std::string_literals;

constexpr char kStatus[] = "HTTP/1.1 200 OK\r\n";
constexpr char kDefaultHead[] = "HTTP/1.1 200 OK\r\nConnection:Close\r\nServer:Varnetick\r\n\r\n";

// Sends one response through a fresh connection; what the client read.
std::string respond(const char* body, std::int32_t length, brellind::StringMap* headers) {
    Brellind& writer = makeServer<PlainServer>();
    ConnectedPair pair;
    EXPECT_TRUE(writer.sendResponse(pair.serverSide(), body, length, headers));
    pair.closeServerSide();
    return pair.client().readToEnd().bytes;
}

using Headers = std::vector<std::pair<const char*, const char*>>;

struct WriterCase {
    const char* name;
    std::optional<Headers> headers;  // nullopt: no map at all
    std::string body;
    std::int32_t length;  // what the caller claims
    std::string expected;
};

const std::string kLongValue(1000, 'v');
const std::string kLongestShortValue(252 - 6, 'w');  // with "X-Long": a 255-byte line

// More header lines than one gathered send takes: the head goes in several.
struct ManyHeaders {
    std::vector<std::string> names;
    Headers headers;
    std::string lines;
    ManyHeaders() {
        for (int i = 0; i < 100; ++i) names.push_back("X-" + std::to_string(1000 + i));
        for (const std::string& name : names) {
            headers.emplace_back(name.c_str(), "v");
            lines += name + ":v\r\n";
        }
    }
};
const ManyHeaders kMany;

// The writer joins a body to its head in one buffer of 1024 bytes when
// both fit: bodies at that edge and past it, from the default head on.
constexpr std::size_t kJoinedBytes = 1024;
const std::string kBodyThatJustFits(kJoinedBytes - (sizeof kDefaultHead - 1), 'f');
const std::string kBodyOneByteOver(kBodyThatJustFits.size() + 1, 'o');

const WriterCase kCases[] = {
    {"no map", std::nullopt, "hello", 5, kDefaultHead + "hello"s},
    {"empty map", Headers{}, "hello", 5, kDefaultHead + "hello"s},
    {"image route", Headers{{"Content-Type", "image/png"}}, "PNG", 3,
     kStatus + "Connection:Close\r\nContent-Type:image/png\r\nServer:Varnetick\r\n\r\nPNG"s},
    {"callers server kept", Headers{{"Server", "Mine"}}, "", 0,
     kStatus + "Connection:Close\r\nServer:Mine\r\n\r\n"s},
    {"null server filled in", Headers{{"Server", nullptr}}, "", 0, kDefaultHead},
    {"empty server kept", Headers{{"Server", ""}, {"Connection", "keep"}}, "", 0,
     kStatus + "Connection:keep\r\nServer:\r\n\r\n"s},
    {"lower case server is another header", Headers{{"server", "low"}}, "", 0,
     kStatus + "Connection:Close\r\nServer:Varnetick\r\nserver:low\r\n\r\n"s},
    {"null value of another header", Headers{{"X-Null", nullptr}}, "", 0,
     kStatus + "Connection:Close\r\nServer:Varnetick\r\nX-Null:(null)\r\n\r\n"s},
    {"content length is an ordinary header", Headers{{"Content-Length", "2"}}, "ab", 2,
     kStatus + "Connection:Close\r\nContent-Length:2\r\nServer:Varnetick\r\n\r\nab"s},
    {"line that just fits the short buffer", Headers{{"X-Long", kLongestShortValue.c_str()}}, "", 0,
     kStatus + "Connection:Close\r\nServer:Varnetick\r\nX-Long:"s + kLongestShortValue +
         "\r\n\r\n"},
    {"long value goes out whole", Headers{{"X-Long", kLongValue.c_str()}}, "", 0,
     kStatus + "Connection:Close\r\nServer:Varnetick\r\nX-Long:"s + kLongValue + "\r\n\r\n"},
    {"CR LF in a value become spaces", Headers{{"X-Evil", "a\r\nSet-Cookie: x\rb\nc"}}, "", 0,
     kStatus + "Connection:Close\r\nServer:Varnetick\r\nX-Evil:a  Set-Cookie: x b c\r\n\r\n"s},
    {"name with CR or LF is not written",
     Headers{{"X-A\r\nSet-Cookie", "x"}, {"Bad\n", "y"}, {"X-Ok", "z"}}, "", 0,
     kStatus + "Connection:Close\r\nServer:Varnetick\r\nX-Ok:z\r\n\r\n"s},
    {"more header lines than one send takes", kMany.headers, "body", 4,
     kStatus + "Connection:Close\r\nServer:Varnetick\r\n"s + kMany.lines + "\r\nbody"},
    {"body that just fits beside the head", std::nullopt, kBodyThatJustFits,
     static_cast<std::int32_t>(kBodyThatJustFits.size()), kDefaultHead + kBodyThatJustFits},
    {"body one byte over goes apart", std::nullopt, kBodyOneByteOver,
     static_cast<std::int32_t>(kBodyOneByteOver.size()), kDefaultHead + kBodyOneByteOver},
    {"long head and a body", Headers{{"X-Long", kLongValue.c_str()}}, "tail", 4,
     kStatus + "Connection:Close\r\nServer:Varnetick\r\nX-Long:"s + kLongValue + "\r\n\r\ntail"},
    {"body with NUL bytes", std::nullopt, "a\0b\0"s, 4, kDefaultHead + "a\0b\0"s},
    {"length zero ends at the empty line", std::nullopt, "ignored", 0, kDefaultHead},
    {"negative length sends no body", std::nullopt, "ignored", -5, kDefaultHead},
    {"only length bytes of the body", std::nullopt, "abcdef", 3, kDefaultHead + "abc"s},
};

class ResponseWriter : public ::testing::TestWithParam<WriterCase> {};

TEST_P(ResponseWriter, WritesExactBytes) {
    const WriterCase& c = GetParam();
    brellind::StringMap map;
    if (c.headers) {
        for (const auto& [name, value] : *c.headers) map[name] = value;
    }
    EXPECT_EQ(respond(c.body.data(), c.length, c.headers ? &map : nullptr), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ResponseWriter, ::testing::ValuesIn(kCases), caseName<WriterCase>);

TEST(ResponseWriter, HeadSizesOfTheDemoRoutes) {
    EXPECT_EQ(std::string(kDefaultHead).size(), 55u);
    brellind::StringMap image;
    image["Content-Type"] = "image/png";
    EXPECT_EQ(respond("", 0, &image).size(), 79u);
}

TEST(ResponseWriter, NullBodySendsNoBody) {
    EXPECT_EQ(respond(nullptr, 10, nullptr), kDefaultHead);
}

TEST(ResponseWriter, GivenMapKeepsTheDefaultsAndASecondCallSendsTheSameHead) {
    brellind::StringMap map;
    map["Content-Type"] = "text/plain";
    const std::string first = respond("x", 1, &map);
    ASSERT_EQ(map.size(), 3u);
    EXPECT_STREQ(map["Server"], "Varnetick");
    EXPECT_STREQ(map["Connection"], "Close");
    EXPECT_STREQ(map["Content-Type"], "text/plain");

    EXPECT_EQ(respond("x", 1, &map), first);
    EXPECT_EQ(map.size(), 3u);
}

// What a direct call shows of a client that never reads: the writer gives
// up one window after the socket's buffer filled, a quarter more at most,
// and leaves the cut for the worker, which would otherwise end the
// connection as if the response were whole. Outside a connection it goes
// by the object's own limits.
TEST(ResponseWriter, ClientThatNeverReadsIsCutAfterOneWindowOfTheObjectsOwnLimits) {
    // How much later than the window and its quarter a loaded machine may
    // let the writer look at the socket: under 32-bit Wine on a busy
    // machine it has run 1.6 s late. The window is long enough for the
    // margin to fit between one window and two.
    constexpr auto kLoadedMachine = 4000ms;
    constexpr auto kWindow = 6000ms;  // the default is 30000
    static_assert(kWindow + kWindow / 4 + kLoadedMachine < 2 * kWindow,
                  "a second window must fail");
    Brellind& writer = makeServer<PlainServer>();
    writer.limits.sendStallMs = static_cast<int>(kWindow.count());
    ConnectedPair pair;
    const std::string body(64 << 20, 'b');  // far more than the socket buffers hold

    struct Outcome {
        bool returned;
        bool cut;
        std::chrono::milliseconds took;
    };
    auto sending = std::async(std::launch::async, [&] {
        brellind::detail::takeSendCut();  // the mark is this thread's
        const auto began = std::chrono::steady_clock::now();
        const bool returned = writer.sendResponse(pair.serverSide(), body.data(),
                                                  static_cast<std::int32_t>(body.size()), nullptr);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - began);
        return Outcome{returned, brellind::detail::takeSendCut(), took};
    });
    if (sending.wait_for(4 * kWindow) != std::future_status::ready) {
        pair.client().resetAbruptly();  // lets the writer go, so that the test ends
        ADD_FAILURE() << "still sending four windows on";
    }
    const Outcome outcome = sending.get();
    EXPECT_TRUE(outcome.returned);
    EXPECT_TRUE(outcome.cut);
    EXPECT_GE(outcome.took.count(), kWindow.count());
    // One window and the quarter after it, and the margin; a second window
    // would end past two.
    EXPECT_LT(outcome.took.count(), (kWindow + kWindow / 4 + kLoadedMachine).count());
}

// The last bytes of an answer the close follows wait in the socket and go
// with the end of the stream; a push sends them at once, but never past a
// cork the socket's user set. The system sends held bytes on by itself some
// 200 ms later: a look at them that came later than that shows nothing.
TEST(ResponseWriter, BytesHeldForTheCloseGoWithItOrWithAPush) {
    using brellind::detail::sendAll;
    using brellind::detail::net::pushHeld;
    using brellind::detail::net::SendEnd;
    using Clock = std::chrono::steady_clock;
    ConnectedPair pair;
    const SOCKET server = pair.serverSide();
    if (testos::unsentBytes(server) < 0) GTEST_SKIP() << "this platform holds no bytes back";
    const brellind::TimeLimits limits;
    constexpr auto kBeforeTheSystemSends = 100ms;

    Clock::time_point began = Clock::now();
    EXPECT_TRUE(sendAll(server, "held", 4, limits, SendEnd::kCloseFollows));
    const long held = testos::unsentBytes(server);
    if (Clock::now() - began < kBeforeTheSystemSends) {
        EXPECT_EQ(held, 4);
    }
    pushHeld(server);
    EXPECT_EQ(testos::unsentBytes(server), 0);
    EXPECT_FALSE(pair.client().staysSilent(5s));

    ASSERT_TRUE(testos::setCork(server, true));
    began = Clock::now();
    EXPECT_TRUE(sendAll(server, "cork", 4, limits, SendEnd::kPushed));
    pushHeld(server);
    const long corked = testos::unsentBytes(server);
    if (Clock::now() - began < kBeforeTheSystemSends) {
        EXPECT_EQ(corked, 4) << "the push lifted the user's cork";
    }
    ASSERT_TRUE(testos::setCork(server, false));
    EXPECT_EQ(testos::unsentBytes(server), 0);

    EXPECT_TRUE(sendAll(server, "last", 4, limits, SendEnd::kCloseFollows));
    brellind::detail::net::shutdownSend(server);
    EXPECT_EQ(pair.client().readToEnd().bytes, "heldcorklast");
}

TEST(ResponseWriter, ClientThatHasGoneEndsTheResponseQuietly) {
    Brellind& writer = makeServer<PlainServer>();
    ConnectedPair pair;
    pair.client().resetAbruptly();
    std::this_thread::sleep_for(20ms);
    const std::string body(1 << 20, 'b');
    EXPECT_TRUE(writer.sendResponse(pair.serverSide(), body.data(),
                                    static_cast<std::int32_t>(body.size()), nullptr));
}

}  // namespace
