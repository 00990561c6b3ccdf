// SPDX-License-Identifier: MIT
// The response writer: status 200, the header lines in name order, the
// empty line and the body. The head is written into one buffer, a small
// body after it, so that most responses leave as one piece; a larger body
// goes from where it lies, in one gathered send with the head.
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
// larger head gets a buffer of its size, and a larger body goes from where
// it lies, in one gathered send with the head.
constexpr std::size_t kResponseBuffer = 1024;

struct DefaultHeader {
    const char* name;
    const char* value;
};
// In name order: a response whose caller gives no headers carries these
// lines as they stand, with no map built for them.
constexpr DefaultHeader kDefaultHeaders[] = {{"Connection", "Close"}, {"Server", "Varnetick"}};

constexpr bool nameOrdered(const char* left, const char* right) {
    while (*left != '\0' && *left == *right) ++left, ++right;
    return static_cast<unsigned char>(*left) < static_cast<unsigned char>(*right);
}
static_assert(nameOrdered(kDefaultHeaders[0].name, kDefaultHeaders[1].name),
              "the defaults go out in the order of a map's names");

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

// Calls visit(name, value) for each line of the head, in name order: the
// caller's writable headers, or the defaults alone where it gave none.
template <typename Visit>
void forEachLine(const StringMap* headers, Visit visit) {
    if (headers == nullptr) {
        for (const DefaultHeader& header : kDefaultHeaders) visit(header.name, header.value);
        return;
    }
    for (const auto& [name, value] : *headers) {
        if (writableName(name)) visit(name, value);
    }
}

// The status line, the header lines and the empty line.
std::size_t headLength(const StringMap* headers) {
    std::size_t length = sizeof kStatusLine - 1 + sizeof kEndOfHead - 1;
    forEachLine(headers,
                [&](const char* name, const char* value) { length += lineLength(name, value); });
    return length;
}

// Writes that head into `head`, which holds headLength(headers) bytes.
void formatHead(char* head, const StringMap* headers) {
    std::memcpy(head, kStatusLine, sizeof kStatusLine - 1);
    char* at = head + sizeof kStatusLine - 1;
    forEachLine(headers,
                [&](const char* name, const char* value) { at += formatLine(at, name, value); });
    std::memcpy(at, kEndOfHead, sizeof kEndOfHead - 1);
}

}  // namespace
}  // namespace brellind::detail

bool Brellind::sendResponse(SOCKET socket, const char* body, std::int32_t length,
                            StringMap* headers) {
    // Everything that may allocate happens before the first byte goes out.
    if (headers != nullptr) {
        for (const DefaultHeader& header : kDefaultHeaders) {
            const char*& value = (*headers)[header.name];
            if (value == nullptr) value = header.value;
        }
    }
    const std::size_t headBytes = headLength(headers);
    const std::size_t bodyBytes =
        body != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0;
    char onStack[kResponseBuffer];
    std::unique_ptr<char[]> onHeap;
    if (headBytes > kResponseBuffer) onHeap.reset(new char[headBytes]);
    char* const head = onHeap ? onHeap.get() : onStack;
    formatHead(head, headers);

    // A small body joins the head, so that the whole response is one piece.
    net::Piece pieces[] = {{head, headBytes}, {body, bodyBytes}};
    int count = bodyBytes > 0 ? 2 : 1;
    if (count == 2 && !onHeap && headBytes + bodyBytes <= kResponseBuffer) {
        std::memcpy(head + headBytes, body, bodyBytes);
        pieces[0].length += bodyBytes;
        count = 1;
    }

    // A head and body that cannot go (the client has gone or stopped
    // reading) end the response, and the worker resets the connection.
    HeldAnswer* const held = Core::heldAnswer(socket);
    sendAll(socket, pieces, count, Core::sendLimits(*this),
            held != nullptr ? net::SendEnd::kCloseFollows : net::SendEnd::kPushed);
    if (held != nullptr) held->bytesHeld();
    return true;
}
