// SPDX-License-Identifier: MIT
// Holds a TCP port on every interface, listening but never accepting, until
// it is killed: for tests of a server whose port is taken.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/test_platform.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    if (testos::listenOnEveryInterface(port) == testos::kNoSocket) return 1;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
