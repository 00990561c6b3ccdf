// The response writer: status 200, the header lines in name order, the
// empty line and the body, each piece handed to the socket on its own.
#include <algorithm>
#include <cstring>
#include <memory>

#include "send_all.h"
#include "server_core.h"

namespace {

constexpr char kStatusLine[] = "HTTP/1.1 200 OK\r\n";
constexpr char kEndOfHead[] = "\r\n";
constexpr char kNullValue[] = "(null)";

// Most lines fit here; a longer one gets a buffer of its size.
constexpr std::size_t kLineBuffer = 256;

struct DefaultHeader {
    const char* name;
    const char* value;
};
constexpr DefaultHeader kDefaultHeaders[] = {{"Server", "Varnetick"}, {"Connection", "Close"}};

// A name holding CR or LF could start a header of its own or end the head.
bool writableName(const char* name) { return std::strpbrk(name, "\r\n") == nullptr; }

const char* valueText(const char* value) { return value != nullptr ? value : kNullValue; }

std::size_t lineLength(const char* name, const char* value) {
    return std::strlen(name) + 1 + std::strlen(valueText(value)) + 2;
}

// Writes "name:value\r\n" into `line` and returns its length. CR and LF in
// the value go out as spaces, so that a value cannot split the response.
std::size_t formatLine(char* line, const char* name, const char* value) {
    char* at = line;
    for (const char* from = name; *from != '\0'; ++from) *at++ = *from;
    *at++ = ':';
    for (const char* from = valueText(value); *from != '\0'; ++from) {
        *at++ = (*from == '\r' || *from == '\n') ? ' ' : *from;
    }
    *at++ = '\r';
    *at++ = '\n';
    return static_cast<std::size_t>(at - line);
}

}  // namespace

bool Brellind::sendResponse(SOCKET socket, const char* body, std::int32_t length,
                            StringMap* headers) {
    // Everything that may allocate happens before the first byte goes out.
    StringMap temporary;
    StringMap& headerSet = headers != nullptr ? *headers : temporary;
    for (const DefaultHeader& header : kDefaultHeaders) {
        const char*& value = headerSet[header.name];
        if (value == nullptr) value = header.value;
    }
    std::size_t longest = 0;
    for (const auto& [name, value] : headerSet) {
        if (writableName(name)) longest = std::max(longest, lineLength(name, value));
    }
    char shortLine[kLineBuffer];
    std::unique_ptr<char[]> longLine;
    if (longest > kLineBuffer) longLine.reset(new char[longest]);
    char* const line = longLine ? longLine.get() : shortLine;
    const TimeLimits& limits = Core::sendLimits(*this);

    // Every piece but the last says more follows, so that the platform may
    // put the head and the start of the body into one packet. A piece that
    // cannot go (the client has gone or stopped reading) ends the response.
    const bool hasBody = body != nullptr && length > 0;
    if (!sendAll(socket, kStatusLine, sizeof kStatusLine - 1, limits, true)) return true;
    for (const auto& [name, value] : headerSet) {
        if (!writableName(name)) continue;
        if (!sendAll(socket, line, formatLine(line, name, value), limits, true)) return true;
    }
    if (!sendAll(socket, kEndOfHead, sizeof kEndOfHead - 1, limits, hasBody)) return true;
    if (hasBody) sendAll(socket, body, static_cast<std::size_t>(length), limits, false);
    return true;
}
