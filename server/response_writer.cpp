// SPDX-License-Identifier: MIT
// The response writer: status 200, the header lines in name order, the
// empty line and the body. The head is written into one buffer (a
// response without headers of the caller's has a head that never changes,
// written once); a body that fits goes in the same buffer, so that the
// whole response leaves in one send, and a larger one is handed to the
// socket from where it lies, in one gathered send with the head.
#include <cstring>
#include <memory>

#include "send_all.h"
#include "server_core.h"

// The member functions below are Brellind's; what they use is private.
using namespace brellind::detail;

namespace brellind::detail {
namespace {

constexpr char kStatusLine[] = "HTTP/1.1 200 OK\r\n";
constexpr char kEndOfHead[] = "\r\n";
constexpr char kNullValue[] = "(null)";

// Most heads fit here, and with a small body most whole responses; a
// larger head gets a buffer of its size, and a larger body is sent from
// where it lies.
constexpr std::size_t kResponseBuffer = 1024;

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

// The bytes of a head: the status line, the lines of `headers` that may
// be written, in name order, and the empty line.
std::size_t headLength(const StringMap& headers) {
    std::size_t length = sizeof kStatusLine - 1 + sizeof kEndOfHead - 1;
    for (const auto& [name, value] : headers) {
        if (writableName(name)) length += lineLength(name, value);
    }
    return length;
}

// Writes that head into `head`, which holds headLength(headers) bytes.
void formatHead(char* head, const StringMap& headers) {
    std::memcpy(head, kStatusLine, sizeof kStatusLine - 1);
    char* at = head + sizeof kStatusLine - 1;
    for (const auto& [name, value] : headers) {
        if (writableName(name)) at += formatLine(at, name, value);
    }
    std::memcpy(at, kEndOfHead, sizeof kEndOfHead - 1);
}

// The head of every response whose caller gives no headers: the defaults
// alone, written at the first such response. Memory short then fails that
// response, as any allocation of the writer does, and the next tries again.
struct DefaultHead {
    char bytes[kResponseBuffer];
    std::size_t length;
};

DefaultHead makeDefaultHead() {
    StringMap defaults;
    for (const DefaultHeader& header : kDefaultHeaders) defaults[header.name] = header.value;
    DefaultHead head{};
    head.length = headLength(defaults);
    formatHead(head.bytes, defaults);
    return head;
}

const DefaultHead& defaultHead() {
    static const DefaultHead head = makeDefaultHead();
    return head;
}

// A head and body that cannot go (the client has gone or stopped reading)
// end the response, and the worker resets the connection. `held`: the
// serving loop's, where the close sends the answer's last bytes.
void sendHeadAndBody(SOCKET socket, HeldAnswer* held, const TimeLimits& limits, const char* head,
                     std::size_t headBytes, const char* body, std::size_t bodyBytes) {
    const net::SendEnd end = held != nullptr ? net::SendEnd::kCloseFollows : net::SendEnd::kPushed;
    if (headBytes + bodyBytes <= kResponseBuffer) {
        char whole[kResponseBuffer];
        std::memcpy(whole, head, headBytes);
        if (bodyBytes > 0) std::memcpy(whole + headBytes, body, bodyBytes);
        sendAll(socket, whole, headBytes + bodyBytes, limits, end);
    } else {
        net::Piece pieces[] = {{head, headBytes}, {body, bodyBytes}};
        sendAll(socket, pieces, bodyBytes > 0 ? 2 : 1, limits, end);
    }
    if (held != nullptr) held->bytesHeld();
}

}  // namespace
}  // namespace brellind::detail

bool Brellind::sendResponse(SOCKET socket, const char* body, std::int32_t length,
                            StringMap* headers) {
    const std::size_t bodyBytes =
        body != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0;
    if (headers == nullptr) {
        const DefaultHead& head = defaultHead();
        sendHeadAndBody(socket, Core::heldAnswer(socket), Core::sendLimits(*this), head.bytes,
                        head.length, body, bodyBytes);
        return true;
    }
    // Everything that may allocate happens before the first byte goes out.
    for (const DefaultHeader& header : kDefaultHeaders) {
        const char*& value = (*headers)[header.name];
        if (value == nullptr) value = header.value;
    }
    const std::size_t headBytes = headLength(*headers);
    char headOnStack[kResponseBuffer];
    std::unique_ptr<char[]> headOnHeap;
    if (headBytes > kResponseBuffer) headOnHeap.reset(new char[headBytes]);
    char* const head = headOnHeap ? headOnHeap.get() : headOnStack;
    formatHead(head, *headers);
    sendHeadAndBody(socket, Core::heldAnswer(socket), Core::sendLimits(*this), head, headBytes,
                    body, bodyBytes);
    return true;
}
