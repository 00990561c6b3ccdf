// SPDX-License-Identifier: MIT
// A site of one route: /hello?name=... greets by name. Takes the port as
// its first argument (0 picks a free one), prints where it listens, and
// serves until a line or the end of its input comes; then it stops, waits
// for the connections in flight and ends.
//
// Every class derived from Brellind stops and waits without a bound in its
// own destructor: once it has run, the derived part is gone, and a
// connection still in flight must not reach it.
#include <brellind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

class Hello : public Brellind {
public:
    ~Hello() override {
        stop();
        waitForConnections(-1);
    }

    bool onRequest(SOCKET socket, const char* path, StringMap* params) override {
        if (std::strcmp(path, "/hello") != 0) return false;  // the server answers 404
        const char* name = (*params)["name"];                // null when not given
        if (name == nullptr) name = "stranger";
        char body[128];
        const int length = std::snprintf(body, sizeof body, "Hello, %.100s!", name);
        brellind::StringMap headers;
        headers["Content-Type"] = "text/plain";
        return sendResponse(socket, body, length, &headers);
    }
};

int main(int argc, char** argv) {
    const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 8080);
    Hello server;
    if (!server.start(port, "127.0.0.1")) return 1;
    std::printf("listening on 127.0.0.1:%u; press Enter to stop\n", server.boundPort());
    std::fflush(stdout);

    std::getchar();
    server.stop();                  // no new connections
    server.waitForConnections(-1);  // the ones in flight finish, each within its limits
    std::printf("stopped\n");
    return 0;
}
