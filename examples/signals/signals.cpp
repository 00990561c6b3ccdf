// SPDX-License-Identifier: MIT
// A site of one route, /ping, that serves until SIGINT or SIGTERM comes;
// then it stops, waits for the connections in flight and ends with 0. Takes
// the port as its first argument (0 picks a free one) and the address as
// its second (127.0.0.1 unless given), and prints where it listens. POSIX
// only.
#include <brellind.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

class Ping : public Brellind {
public:
    // The handler uses members of this class, which are gone by the time the
    // base destructor runs: every derived class stops and waits here.
    ~Ping() override {
        stop();
        waitForConnections(-1);
    }

    bool onRequest(SOCKET socket, const char* path, StringMap*) override {
        if (std::strcmp(path, "/ping") != 0) return false;  // the server answers 404
        char body[64];
        const int length = std::snprintf(body, sizeof body, "pong %d\n", ++served_);
        StringMap headers;
        headers["Content-Type"] = "text/plain";
        return sendResponse(socket, body, length, &headers);
    }

    int served() const { return served_; }

private:
    std::atomic<int> served_{0};
};

int main(int argc, char** argv) {
    // Blocked here, before the first server starts, so that sigwait below
    // is the only taker. Every thread inherits the mask of the one that
    // starts it, and the library reuses its threads, each returning to the
    // mask it started with: a mask set once a library thread exists would
    // never reach it, and a signal sent to the process could land there and
    // end it.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) return 1;

    const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 8080);
    const char* const address = argc > 2 ? argv[2] : "127.0.0.1";
    Ping server;
    if (!server.start(port, address)) return 1;
    std::printf("listening on %s:%u; SIGINT or SIGTERM stops it\n", address, server.boundPort());
    std::fflush(stdout);

    // An ordinary thread from here on, not a signal handler, in which
    // nothing of the library may be called (stop takes a lock).
    int received = 0;
    if (sigwait(&stopSignals, &received) != 0) return 1;
    // What the system had accepted is still answered; a client that has
    // not sent its request yet has a second to finish it (setStopGraceMs),
    // so this returns about a second after the last handler at most.
    server.stop();  // no new connections
    server.waitForConnections(-1);
    std::printf("stopped on %s after %d requests\n", received == SIGINT ? "SIGINT" : "SIGTERM",
                server.served());
    return 0;
}
