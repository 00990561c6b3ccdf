// SPDX-License-Identifier: MIT
// The comparison server for the load benchmark: the demo site's two
// measured routes written with cpp-httplib, on 127.0.0.1, on the port given
// as the first argument (8080 when none is given, 0 for a free one, which it
// prints). "/" answers the same 87-byte page of links as text/html; "/pic"
// reads 1.png from the working folder on every request, as the demo does,
// and answers it as image/png (404 when it cannot be read). Everything else
// gets cpp-httplib's own 404. It runs until it is killed.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <httplib.h>
#include "port_argument.h"

namespace {
constexpr char kLoopback[] = "127.0.0.1";
constexpr char kImageFile[] = "./1.png";
constexpr char kLinksPage[] =
    "<html><body><a href='/varnetick'>varnetick</a> <a href='/pic'>Picture</a></body></html>";
static_assert(sizeof kLinksPage - 1 == 87, "the page of links is 87 bytes");

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The whole file, read afresh; false when it cannot be read whole.
bool readWholeFile(const char* name, std::string& bytes) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(name, "rb"));
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return false;
    const long size = std::ftell(file.get());
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) return false;
    std::string buffer(static_cast<std::size_t>(size), '\0');
    if (std::fread(buffer.data(), 1, buffer.size(), file.get()) != buffer.size()) return false;
    bytes = std::move(buffer);
    return true;
}
}  // namespace

int main(int argc, char** argv) {
    const long port = portArgument(argc, argv);
    if (port < 0) return 2;

    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(kLinksPage, sizeof kLinksPage - 1, "text/html");
    });
    server.Get("/pic", [](const httplib::Request&, httplib::Response& response) {
        std::string image;
        if (!readWholeFile(kImageFile, image)) {
            response.status = 404;
            return;
        }
        response.set_content(image, "image/png");
    });

    int bound = static_cast<int>(port);
    if (port == 0) {
        bound = server.bind_to_any_port(kLoopback);
    } else if (!server.bind_to_port(kLoopback, bound)) {
        bound = -1;
    }
    if (bound < 0) {
        std::fprintf(stderr, "httplib_server: cannot listen on %s:%ld\n", kLoopback, port);
        return 1;
    }
    std::printf("httplib_server: listening on %s:%d (cpp-httplib %s)\n", kLoopback, bound,
                CPPHTTPLIB_VERSION);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
