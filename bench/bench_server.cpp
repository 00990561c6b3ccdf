// SPDX-License-Identifier: MIT
// The load-benchmark server: the demo site on 127.0.0.1, on the port given
// as the first argument (8080 when none is given, 0 for a free one, which it
// prints). Run it from a folder that holds 1.png, the picture that /pic
// serves. It runs until it is killed.
//
// Beside the demo's routes, /sleep?ms=N answers after its handler has slept
// N ms (0 to kLongestSleepMs; anything else gets 404), for measuring how the
// server copes with handlers that take time. It uses only what the
// library's first release offered too, so that the one source builds
// against an earlier commit's library for a side-by-side run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "my_httpd.h"
#include "port_argument.h"

namespace {
constexpr char kLoopback[] = "127.0.0.1";
constexpr std::uint32_t kPauseMs = 10000;

constexpr char kSleepPath[] = "/sleep";
constexpr char kSleepParameter[] = "ms";
constexpr long kLongestSleepMs = 120000;
constexpr char kSlept[] = "slept";

// The sleep that `text` asks for, in ms; -1 when it is missing, no decimal
// number, or out of range.
long sleepMs(const char* text) {
    if (text == nullptr || *text < '0' || *text > '9') return -1;
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    if (*end != '\0' || ms > kLongestSleepMs) return -1;
    return ms;
}

class BenchSite : public MyHttpd {
public:
    ~BenchSite() override {
        stop();
        waitForConnections(-1);
    }

    bool onRequest(SOCKET socket, const char* path, StringMap* params) override {
        if (std::strcmp(path, kSleepPath) != 0) return MyHttpd::onRequest(socket, path, params);
        const long ms = sleepMs((*params)[kSleepParameter]);
        if (ms < 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        sendResponse(socket, kSlept, static_cast<std::int32_t>(sizeof kSlept - 1), nullptr);
        return true;
    }
};
}  // namespace

int main(int argc, char** argv) {
    const long port = portArgument(argc, argv);
    if (port < 0) return 2;
    // Each open connection takes a descriptor; thousands may be open at once.
    Brellind::raiseOpenFileLimit();
    auto* site = new BenchSite;  // lives as long as the process
    if (!site->start(static_cast<std::uint16_t>(port), kLoopback)) {
        std::fprintf(stderr, "bench_server: cannot listen on %s:%ld\n", kLoopback, port);
        return 1;
    }
    std::printf("bench_server: listening on %s:%u\n", kLoopback, site->boundPort());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
}
