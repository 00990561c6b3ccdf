// SPDX-License-Identifier: MIT
// The response writer: status 200, the header lines in name order, the
// empty line and the body, handed to the socket together in one gathered
// send, each piece from where it lies; only the header lines are written.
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

// Most heads' lines fit here, and most heads' pieces; a larger head gets
// buffers of its size.
constexpr std::size_t kLinesBuffer = 1024;
constexpr std::size_t kPiecesOnStack = 16;  // the status line, 13 header lines, the end, the body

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
}  // namespace brellind::detail

bool Brellind::sendResponse(SOCKET socket, const char* body, std::int32_t length,
                            StringMap* headers) {
    // Everything that may allocate happens before the first byte goes out.
    StringMap temporary;
    StringMap& headerSet = headers != nullptr ? *headers : temporary;
    for (const DefaultHeader& header : kDefaultHeaders) {
        const char*& value = headerSet[header.name];
        if (value == nullptr) value = header.value;
    }
    std::size_t linesBytes = 0;
    std::size_t pieceCount = 3;  // the status line, the end of the head, the body
    for (const auto& [name, value] : headerSet) {
        if (!writableName(name)) continue;
        linesBytes += lineLength(name, value);
        ++pieceCount;
    }
    char linesOnStack[kLinesBuffer];
    std::unique_ptr<char[]> linesOnHeap;
    if (linesBytes > kLinesBuffer) linesOnHeap.reset(new char[linesBytes]);
    char* const lines = linesOnHeap ? linesOnHeap.get() : linesOnStack;
    net::Piece piecesOnStack[kPiecesOnStack];
    std::unique_ptr<net::Piece[]> piecesOnHeap;
    if (pieceCount > kPiecesOnStack) piecesOnHeap.reset(new net::Piece[pieceCount]);
    net::Piece* const pieces = piecesOnHeap ? piecesOnHeap.get() : piecesOnStack;

    std::size_t used = 0;
    pieces[used++] = {kStatusLine, sizeof kStatusLine - 1};
    char* line = lines;
    for (const auto& [name, value] : headerSet) {
        if (!writableName(name)) continue;
        const std::size_t written = formatLine(line, name, value);
        pieces[used++] = {line, written};
        line += written;
    }
    pieces[used++] = {kEndOfHead, sizeof kEndOfHead - 1};
    const bool hasBody = body != nullptr && length > 0;
    pieces[used++] = {body, hasBody ? static_cast<std::size_t>(length) : 0};

    // A head and body that cannot go (the client has gone or stopped
    // reading) end the response, and the worker resets the connection.
    HeldAnswer* const held = Core::heldAnswer(socket);
    sendAll(socket, pieces, static_cast<int>(used), Core::sendLimits(*this),
            held != nullptr ? net::SendEnd::kCloseFollows : net::SendEnd::kPushed);
    if (held != nullptr) held->bytesHeld();
    return true;
}
