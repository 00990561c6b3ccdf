// SPDX-License-Identifier: MIT
// The server the load tools are pointed at: one body on two routes, /sized
// with the Content-Length header that lets a client find the body's end
// before the close, and /unsized without it, as every response of the
// library goes by default. Listens on a free loopback port, prints it
// ("listening on 127.0.0.1:PORT"), and serves until it is killed.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "brellind.h"

namespace {
constexpr char kLoopback[] = "127.0.0.1";
constexpr char kSizedPath[] = "/sized";
constexpr char kUnsizedPath[] = "/unsized";
constexpr char kBody[] = "Hello from the load tools' server\n";
constexpr auto kBodyLength = static_cast<std::int32_t>(sizeof kBody - 1);
// Room for any int32_t in decimal, its sign and the terminating null.
constexpr std::size_t kLengthDigits = 12;
constexpr auto kPause = std::chrono::hours(1);

class LoadToolsSite : public Brellind {
public:
    ~LoadToolsSite() override {
        stop();
        waitForConnections(-1);
    }

    bool onRequest(SOCKET socket, const char* path, StringMap* /*params*/) override {
        if (std::strcmp(path, kUnsizedPath) == 0) {
            return sendResponse(socket, kBody, kBodyLength, nullptr);
        }
        if (std::strcmp(path, kSizedPath) != 0) return false;
        // The map keeps a pointer to the value, not a copy: the digits
        // must outlive sendResponse.
        char length[kLengthDigits];
        std::snprintf(length, sizeof length, "%d", static_cast<int>(kBodyLength));
        StringMap headers;
        headers["Content-Length"] = length;
        return sendResponse(socket, kBody, kBodyLength, &headers);
    }
};
}  // namespace

int main() {
    auto* site = new LoadToolsSite;  // lives as long as the process
    if (!site->start(0, kLoopback)) {
        std::fprintf(stderr, "load_tools_server: cannot listen on %s\n", kLoopback);
        return 1;
    }
    std::printf("listening on %s:%u\n", kLoopback, site->boundPort());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(kPause);
}
