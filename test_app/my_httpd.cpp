// SPDX-License-Identifier: MIT
#include "my_httpd.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace {

// Matched whole and case-sensitively by strcmp in onRequest, so "/pic/" or "/Pic" matches none of
// the three and is declined.
constexpr char kGreetingPath[] = "/varnetick";
constexpr char kImagePath[] = "/pic";
constexpr char kLinksPath[] = "/";

constexpr char kGreetingParameter[] = "hello";
constexpr char kGreeting[] = "Hello World!";
constexpr char kPlainGreeting[] = "Varnetick";

constexpr char kImageFile[] = "./1.png";
constexpr char kLinksPage[] =
    "<html><body><a href='/varnetick'>varnetick</a> <a href='/pic'>Picture</a></body></html>";

// Takes the length from the array type, less the terminating null: kGreeting is a char[13], which
// gives 12. A plain pointer does not compile here.
template <std::size_t N>
constexpr std::int32_t textLength(const char (&)[N]) {
    return static_cast<std::int32_t>(N - 1);
}
static_assert(textLength(kLinksPage) == 87, "the page of links is 87 bytes");

// unique_ptr calls this only for a non-null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The whole file, read afresh; false, with nothing in `bytes`, when it
// cannot be read whole or is too long for a response.
bool readWholeFile(const char* name, std::unique_ptr<char[]>& bytes, std::int32_t& length) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(name, "rb"));
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return false;
    const long size = std::ftell(file.get());
    // The bound must hold before the size is narrowed to 32 bits below. Without the seek back,
    // fread would start at the end and get nothing.
    if (size < 0 || size > INT32_MAX || std::fseek(file.get(), 0, SEEK_SET) != 0) return false;

    const auto wanted = static_cast<std::size_t>(size);
    // An empty file passes: a zero-length new still gives a non-null pointer, fread returns the 0
    // wanted, and the result is true with length 0.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[wanted]);
    if (!buffer) return false;
    if (std::fread(buffer.get(), 1, wanted, file.get()) != wanted) return false;
    // The outputs are set only after the full read, so every failure leaves them untouched.
    bytes = std::move(buffer);
    length = static_cast<std::int32_t>(size);
    return true;
}

// Declines (so the client gets 404) when the image cannot be read whole.
bool sendImage(Brellind& site, SOCKET socket) {
    std::unique_ptr<char[]> image;
    std::int32_t length = 0;
    if (!readWholeFile(kImageFile, image, length)) return false;
    brellind::StringMap headers;
    headers["Content-Type"] = "image/png";
    site.sendResponse(socket, image.get(), length, &headers);
    return true;
}

}  // namespace

// Both calls belong here: once the base destructor runs, the object is no longer a MyHttpd and a
// request could not reach this onRequest.
MyHttpd::~MyHttpd() {
    stop();
    waitForConnections(-1);
}

bool MyHttpd::onRequest(SOCKET socket, const char* path, StringMap* params) {
    if (std::strcmp(path, kGreetingPath) == 0) {
        // Only the pointer counts, not the text: any non-null value of "hello" selects kGreeting.
        if ((*params)[kGreetingParameter] != nullptr) {
            sendResponse(socket, kGreeting, textLength(kGreeting), nullptr);
        } else {
            sendResponse(socket, kPlainGreeting, textLength(kPlainGreeting), nullptr);
        }
        return true;
    }
    if (std::strcmp(path, kImagePath) == 0) return sendImage(*this, socket);
    if (std::strcmp(path, kLinksPath) == 0) {
        sendResponse(socket, kLinksPage, textLength(kLinksPage), nullptr);
        return true;
    }
    return false;
}
