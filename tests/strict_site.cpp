// SPDX-License-Identifier: MIT
// A derived server as a program with strict warnings writes it: this file
// is compiled with -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion
// -Wshadow -Wold-style-cast -Wnon-virtual-dtor -Werror, by each compiler at
// hand, and includes nothing but the public header and the standard library.
#include <brellind.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace {

class StrictSite final : public Brellind {
public:
    explicit StrictSite(std::string greeting) : greeting_(std::move(greeting)) {}
    ~StrictSite() override {
        stop();
        waitForConnections(-1);
    }
    StrictSite(const StrictSite&) = delete;
    StrictSite& operator=(const StrictSite&) = delete;

    bool onRequest(SOCKET socket, const char* path, StringMap* params) override {
        if (std::strcmp(path, "/greet") != 0) return false;
        const char* name = (*params)["name"];
        const std::string body = greeting_ + (name != nullptr ? name : "stranger");
        brellind::StringMap headers;
        headers["Content-Type"] = "text/plain";
        return sendResponse(socket, body.data(), static_cast<std::int32_t>(body.size()), &headers);
    }

private:
    const std::string greeting_;
};

}  // namespace

// Starts a site, hands its port to `use`, then stops it and waits for it.
bool runStrictSite(void (*use)(std::uint16_t port)) {
    StrictSite site("Hello, ");
    site.limits.requestMs = 5000;
    if (!site.start(0, "127.0.0.1")) return false;
    use(site.boundPort());
    site.stop();
    return site.waitForConnections(5000) && site.running == 0 &&
           site.listenSocket == INVALID_SOCKET;
}
