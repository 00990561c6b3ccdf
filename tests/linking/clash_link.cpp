// SPDX-License-Identifier: MIT
// A program that defines functions of its own with exactly the signatures
// the library's private layer had as global names before it moved into
// brellind::detail, each of them wrong for the library's purpose. Linked
// against the static or the shared library, the program must still get
// the library's own: a server that reads "127.1" as an address, serves a
// route with query parameters over loopback, and stops. (Had the library
// kept those names, the link would fail with two definitions, or the
// server would call these.)
#include <brellind.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "http_get.h"

bool parseIPv4(const char*, std::uint32_t*) { return false; }
char* walkRequestLine(char*, int, brellind::StringMap&) { return nullptr; }
int takeReceived(const char*, int, int, bool* done) {
    *done = true;
    return 0;
}
bool takeSendCut() { return true; }
namespace net {
void closeSocket(int) {}
}  // namespace net
namespace threads {
bool launchDetached(std::uint32_t (*)(void*), void*) { return false; }
}  // namespace threads

namespace {

// /echo answers with its parameters, "name=value;" each, in name order.
class Echo : public Brellind {
public:
    bool onRequest(SOCKET socket, const char* path, StringMap* params) override {
        if (std::strcmp(path, "/echo") != 0) return false;
        std::string body;
        for (const auto& [name, value] : *params) {
            body += std::string(name) + "=" + (value != nullptr ? value : "(null)") + ";";
        }
        return sendResponse(socket, body.data(), static_cast<std::int32_t>(body.size()), nullptr);
    }
};

int failures = 0;

void check(bool passed, const char* what, const std::string& detail = "") {
    if (passed) {
        std::printf("ok: %s\n", what);
    } else {
        std::printf("FAILED: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
        ++failures;
    }
}

}  // namespace

int main() {
    Echo server;
    const bool started = server.start(0, "127.1");
    check(started, "start(0, \"127.1\") listens");
    if (!started) return 1;
    check(server.bindAddress.address == htonl(0x7f000001), "\"127.1\" is read as 127.0.0.1");

    bool ok = false;
    const linktest::Reply reply = linktest::httpGet(server.boundPort(), "/echo?b=2&a=one&flag");
    const std::string body = linktest::bodyOf(reply, &ok);
    check(ok && body == "a=one;b=2;flag=;", "/echo?b=2&a=one&flag is answered with its parameters",
          reply.bytes + (reply.closed ? "" : " (no clean end)"));
    const linktest::Reply other = linktest::httpGet(server.boundPort(), "/other");
    check(other.closed && other.bytes.rfind("HTTP/1.1 404 ", 0) == 0, "/other is answered 404",
          other.bytes);

    server.stop();
    check(server.running.load() == 0, "stop ends the accept loops");
    check(server.waitForConnections(5000), "every connection finishes");
    return failures == 0 ? 0 : 1;
}
