// SPDX-License-Identifier: MIT
// The load-benchmark server: the demo site on 127.0.0.1, on the port given
// as the first argument (8080 when none is given, 0 for a free one, which it
// prints). Run it from a folder that holds 1.png, the picture that /pic
// serves. It runs until it is killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "my_httpd.h"
#include "port_argument.h"

namespace {
constexpr char kLoopback[] = "127.0.0.1";
constexpr std::uint32_t kPauseMs = 10000;
}  // namespace

int main(int argc, char** argv) {
    const long port = portArgument(argc, argv);
    if (port < 0) return 2;
    // Each open connection takes a descriptor; thousands may be open at once.
    Brellind::raiseOpenFileLimit();
    auto* site = new MyHttpd;  // lives as long as the process
    if (!site->start(static_cast<std::uint16_t>(port), kLoopback)) {
        std::fprintf(stderr, "bench_server: cannot listen on %s:%ld\n", kLoopback, port);
        return 1;
    }
    std::printf("bench_server: listening on %s:%u\n", kLoopback, site->boundPort());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
}
