// SPDX-License-Identifier: MIT
// The demo program: serves the demo site on port 80 of every interface
// until it is stopped from outside. It takes no arguments and prints
// nothing; when port 80 cannot be had it idles.
#include <chrono>
#include <thread>

#include "my_httpd.h"

namespace {
constexpr std::uint16_t kPort = 80;
constexpr char kEveryInterface[] = "0.0.0.0";
constexpr std::uint32_t kPauseMs = 10000;
}  // namespace

int main() {
    // Each open connection takes a descriptor; thousands may be open at once.
    Brellind::raiseOpenFileLimit();
    auto* site = new MyHttpd;  // lives as long as the process
    site->start(kPort, kEveryInterface);
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
}
