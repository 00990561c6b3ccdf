// SPDX-License-Identifier: MIT
// A server process whose open-files limit is capped (soft and hard), for a
// flood that runs it out of descriptors: prints its port, then serves until
// it is killed.
// Usage: limited_server MAX_OPEN_FILES
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "brellind.h"
#include "support/test_platform.h"

namespace {
class PlainServer : public Brellind {};
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || !testos::capOpenFiles(std::strtoull(argv[1], nullptr, 10))) return 2;
    auto* server = new PlainServer;  // lives as long as the process
    if (!server->start(0, "127.0.0.1")) return 1;
    std::printf("%u\n", server->boundPort());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
