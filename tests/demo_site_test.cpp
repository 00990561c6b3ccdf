// SPDX-License-Identifier: MIT
// The demo site's routes over real connections, byte for byte, with the
// image read from the working directory of the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>

#include "my_httpd.h"
#include "support/test_server.h"

namespace {

using namespace std::string_literals;

// Replies are compared whole, so header order and the closing blank line count as much as the
// values. No length header is sent, so the body runs to the close of the connection.
const std::string kHead = "HTTP/1.1 200 OK\r\nConnection:Close\r\nServer:Varnetick\r\n\r\n";
const std::string kImageHead =
    "HTTP/1.1 200 OK\r\nConnection:Close\r\nContent-Type:image/png\r\nServer:Varnetick\r\n\r\n";
const std::string kLinksPage =
    "<html><body><a href='/varnetick'>varnetick</a> <a href='/pic'>Picture</a></body></html>";

namespace fs = std::filesystem;

// Each test runs in a fresh directory of its own, where "./1.png" is.
class DemoSite : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device seed;
        // The random suffix keeps runs apart. If the name is already taken, create_directory
        // returns false and the assertion stops the test before it shares a directory.
        directory_ = fs::temp_directory_path() / ("demo-site-" + std::to_string(seed()));
        ASSERT_TRUE(fs::create_directory(directory_));
        fs::current_path(directory_);
        port_ = startOnLoopback<MyHttpd>().boundPort();
    }
    void TearDown() override {
        // Step out before deleting, since Windows refuses to remove a process's current directory.
        fs::current_path(fs::temp_directory_path());
        fs::remove_all(directory_);
    }

    // Takes the request line without its line end and returns head and body together, read until
    // the server closes.
    std::string fetch(const std::string& requestLine) {
        LoopbackClient client(port_);
        client.send(requestLine + "\r\nHost: test\r\n\r\n");
        return client.readToEnd(10s).bytes;
    }

    static void writeImage(const std::string& bytes) {
        // The relative name lands in directory_ through the working directory. The temporary
        // stream closes at the end of the statement, so the bytes are in the file before a fetch
        // follows.
        std::ofstream("1.png", std::ios::binary | std::ios::trunc) << bytes;
    }

    static std::string randomBytes(std::size_t count, unsigned seed) {
        std::mt19937 generator(seed);
        std::string bytes(count, '\0');
        for (char& byte : bytes) byte = static_cast<char>(generator());
        return bytes;
    }

    fs::path directory_;
    std::uint16_t port_ = 0;
};

struct RouteCase {
    const char* requestLine;
    // A std::string, because the image's expected reply holds a NUL byte that a C string would end
    // at.
    std::string expected;
};

TEST_F(DemoSite, RoutesAnswerByteForByte) {
    // The s suffix keeps all 11 bytes; without it the string would stop at the NUL, after 4.
    writeImage("\x89PNG\0 image"s);
    // The parameter hello counts whatever its value, even with none, but its case matters. Paths
    // must match exactly: no trailing slash, doubled slash or percent-encoding is accepted.
    const RouteCase cases[] = {
        {"GET / HTTP/1.1", kHead + kLinksPage},
        {"DELETE / HTTP/1.0", kHead + kLinksPage},
        {"GET /varnetick?hello=1 HTTP/1.1", kHead + "Hello World!"},
        {"GET /varnetick?hello= HTTP/1.1", kHead + "Hello World!"},
        {"GET /varnetick?hello HTTP/1.1", kHead + "Hello World!"},
        {"GET /varnetick?hi=1&hello=x&y=2 HTTP/1.1", kHead + "Hello World!"},
        {"GET /varnetick HTTP/1.1", kHead + "Varnetick"},
        {"GET /varnetick?hi=1 HTTP/1.1", kHead + "Varnetick"},
        {"GET /varnetick?Hello=1 HTTP/1.1", kHead + "Varnetick"},
        {"GET /varnetick?hello=1?x HTTP/1.1", kHead + "Varnetick"},
        {"GET /pic HTTP/1.1", kImageHead + "\x89PNG\0 image"s},
        {"GET /pic?size=big HTTP/1.1", kImageHead + "\x89PNG\0 image"s},
        {"GET /PIC HTTP/1.1", kNotFoundReply},
        {"GET /pic/ HTTP/1.1", kNotFoundReply},
        {"GET /varnetick/ HTTP/1.1", kNotFoundReply},
        {"GET /index.html HTTP/1.1", kNotFoundReply},
        {"GET  HTTP/1.1", kNotFoundReply},
        {"GET /%70ic HTTP/1.1", kNotFoundReply},
        {"GET //pic HTTP/1.1", kNotFoundReply},
    };
    for (const RouteCase& c : cases) EXPECT_EQ(fetch(c.requestLine), c.expected) << c.requestLine;
}

TEST_F(DemoSite, EmptyImageIsAnEmptyBody) {
    writeImage("");
    EXPECT_EQ(fetch("GET /pic HTTP/1.1"), kImageHead);
}

TEST_F(DemoSite, ImageIsReadAfreshForEveryRequest) {
    writeImage("first");
    EXPECT_EQ(fetch("GET /pic HTTP/1.1"), kImageHead + "first");
    // Longer than the first image, 18 bytes against 5, so a kept length would show as well as kept
    // content.
    writeImage("the second picture");
    EXPECT_EQ(fetch("GET /pic HTTP/1.1"), kImageHead + "the second picture");
}

TEST_F(DemoSite, ConcurrentImageRequestsEachGetTheWholeFile) {
    const std::string image = randomBytes(8 << 20, 7);
    writeImage(image);
    // The async policy gives each fetch its own thread; a deferred one would run only at get, one
    // after the other.
    auto first = std::async(std::launch::async, [&] { return fetch("GET /pic HTTP/1.1"); });
    auto second = std::async(std::launch::async, [&] { return fetch("GET /pic HTTP/1.1"); });
    // A plain comparison, so that a mismatch does not print 8 MiB of random bytes.
    EXPECT_TRUE(first.get() == kImageHead + image);
    EXPECT_TRUE(second.get() == kImageHead + image);
}

TEST_F(DemoSite, UnreadableImageGetsTheNotFoundReply) {
    EXPECT_EQ(fetch("GET /pic HTTP/1.1"), kNotFoundReply);  // missing

    ASSERT_TRUE(fs::create_directory("1.png"));  // no file: may open, but reads no bytes
    EXPECT_EQ(fetch("GET /pic HTTP/1.1"), kNotFoundReply);
    ASSERT_TRUE(fs::remove("1.png"));

    // Other routes are unaffected.
    EXPECT_EQ(fetch("GET / HTTP/1.1"), kHead + kLinksPage);
}

}  // namespace
