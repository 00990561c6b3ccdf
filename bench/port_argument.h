// SPDX-License-Identifier: MIT
// The port both benchmark servers take as their first argument.
#pragma once

#include <cstdio>
#include <cstdlib>

inline constexpr long kDefaultPort = 8080;

// The port from argv[1] (kDefaultPort when none is given), or -1 after a
// usage message when it is no number from 0 to 65535.
inline long portArgument(int argc, char** argv) {
    if (argc < 2) return kDefaultPort;
    char* end = nullptr;
    const long port = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "usage: %s [port]  (0 to 65535, 0 picks a free one; default %ld)\n",
                     argv[0], kDefaultPort);
        return -1;
    }
    return port;
}
