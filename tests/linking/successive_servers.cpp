// SPDX-License-Identifier: MIT
// A program whose servers come and go, for valgrind: the last of each
// group ends the library's threads, and the next starts them anew. Servers
// one after another, two at once with the last destroyed on a thread of
// its own, and last, one with static storage, which ends among the
// program's statics after main (linked before the library, they may end
// after the library's own). Each serves one request; exits with 0 when
// every one answered.
#include <brellind.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "http_get.h"

namespace {

constexpr int kOneAfterAnother = 3;

class Named : public Brellind {
public:
    explicit Named(const char* name) : name_(name) {}
    ~Named() override {
        stop();
        waitForConnections(-1);
    }

    bool onRequest(SOCKET socket, const char* path, StringMap*) override {
        if (std::strcmp(path, "/name") != 0) return false;
        return sendResponse(socket, name_, static_cast<std::int32_t>(std::strlen(name_)), nullptr);
    }

private:
    const char* const name_;
};

int failures = 0;

// Starts the server and asks it for its name.
void serves(Named& server, const char* name) {
    bool ok = server.start(0, "127.0.0.1");
    if (ok) {
        const linktest::Reply reply = linktest::httpGet(server.boundPort(), "/name");
        ok = linktest::bodyOf(reply, &ok) == name && ok;
    }
    std::printf("%s: %s serves\n", ok ? "ok" : "FAILED", name);
    if (!ok) ++failures;
}

// Holds the last server until the program's statics end.
std::unique_ptr<Named> staticServer;

}  // namespace

int main() {
    for (int round = 0; round < kOneAfterAnother; ++round) {
        Named server("alone");
        serves(server, "alone");
    }
    {
        auto first = std::make_unique<Named>("first");
        auto second = std::make_unique<Named>("second");
        serves(*first, "first");
        serves(*second, "second");
        second.reset();
        std::thread([&] { first.reset(); }).join();
    }
    staticServer = std::make_unique<Named>("static");
    serves(*staticServer, "static");
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
