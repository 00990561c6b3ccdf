// SPDX-License-Identifier: MIT
// A plugin, as a program loads one with dlopen: a shared object that links
// the static library and serves through it. Built twice under two names
// (PLUGIN_NAME, which /name answers with), so that a process holds two
// copies of the library side by side. Its only exports are these two
// functions: the library's hidden visibility keeps every name of its own
// inside the plugin. It reads its parameter and sets its header with
// StringMap's operator[], as users do, which with g++ needs
// -fno-gnu-unique for the plugin to unload.
#include <brellind.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#ifndef PLUGIN_NAME
#error "PLUGIN_NAME must name the plugin"
#endif

namespace {

class Named : public Brellind {
public:
    // "/name?caller=WHO" answers "NAME to WHO", "/name" alone "NAME to nobody".
    bool onRequest(SOCKET socket, const char* path, StringMap* params) override {
        if (std::strcmp(path, "/name") != 0) return false;
        const char* caller = (*params)["caller"];
        if (caller == nullptr) caller = "nobody";
        char body[128];
        const int length = std::snprintf(body, sizeof body, "%s to %.64s", PLUGIN_NAME, caller);
        StringMap headers;
        headers["Content-Type"] = "text/plain";
        return sendResponse(socket, body, length, &headers);
    }
};

}  // namespace

// A new server listening on a free loopback port, stored in *port; null
// when it cannot listen.
extern "C" void* plugin_open(std::uint16_t* port) {
    auto* const server = new Named;
    if (!server->start(0, "127.0.0.1")) {
        delete server;
        return nullptr;
    }
    *port = server->boundPort();
    return server;
}

// Stops the server, waits for its connections and deletes it; true when
// every connection finished in time.
extern "C" bool plugin_close(void* opened) {
    auto* const server = static_cast<Named*>(opened);
    server->stop();
    const bool finished = server->waitForConnections(5000);
    delete server;
    return finished;
}
