// The connection worker: one thread per accepted connection. It reads the
// start of the request, walks the request line, offers it to onRequest,
// answers 404 when the handler declines and closes the connection in order.
#include <algorithm>
#include <memory>

#include "brellind.h"
#include "deadline.h"
#include "platform.h"
#include "request_intake.h"
#include "request_line.h"
#include "send_all.h"

namespace {

constexpr char kNotFound[] = "HTTP/1.1 404 Not Found\r\n\r\n";

// Receives until a line feed has come or more than the window has arrived.
// The number of bytes held (at most the window), or -1 when the client
// closed, failed or ran out of time first.
int receiveRequestStart(SOCKET socket, char* buffer, Clock::time_point deadline) {
    int held = 0;
    for (;;) {
        const int got =
            net::receive(socket, buffer + held, kRequestBuffer - held, millisecondsUntil(deadline));
        if (got <= 0) return -1;
        bool done = false;
        held = takeReceived(buffer, held, got, &done);
        if (done) return held;
    }
}

// Walks the request and offers it to the server. False when it had to be
// abandoned: memory ran out for the parameters, or the handler threw.
bool dispatch(Brellind& server, SOCKET socket, char* held, int count) noexcept {
    try {
        StringMap params;
        const char* path = walkRequestLine(held, count, params);
        if (path != nullptr && !server.onRequest(socket, path, &params)) {
            sendAll(socket, kNotFound, sizeof kNotFound - 1, server.limits);
        }
        return true;
    } catch (...) {
        return false;
    }
}

// Reads and drops what the client still sends until it closes its side, so
// that closing does not reset the connection under a reply it is still
// reading. Bounded by both limits, for clients that never close.
void drain(SOCKET socket, char* buffer, const TimeLimits& limits) {
    const Clock::time_point deadline = deadlineAfter(limits.drainTotalMs);
    for (;;) {
        const int wait = std::min(limits.drainIdleMs, millisecondsUntil(deadline));
        // The client has rarely sent anything more yet: wait, then read.
        if (wait <= 0 || net::receive(socket, buffer, kRequestBuffer, wait, true) <= 0) return;
    }
}

}  // namespace

std::uint32_t Brellind::serveConnection(void* argument) {
    const std::unique_ptr<Connection> connection(static_cast<Connection*>(argument));
    Brellind& server = *connection->server;
    const SOCKET socket = connection->socket;
    char buffer[kRequestBuffer];

    const int held = receiveRequestStart(
        socket, buffer, deadlineAfter(server.limits.requestMs, connection->acceptedAt));
    bool completed = false;  // walked and dispatched, with or without a path
    if (held >= 0) {
        buffer[held] = '\0';
        completed = dispatch(server, socket, buffer, held);
    }
    // A reply cut short ends with a reset, so that the client cannot take
    // what it got for the whole response.
    if (takeSendCut()) {
        net::abortSocket(socket);
        return 0;
    }
    // The orderly close after an exchange; the short close when the client
    // went before its request line came, or the exchange was abandoned.
    if (completed) {
        net::shutdownSend(socket);
        drain(socket, buffer, server.limits);
    }
    net::closeSocket(socket);
    return 0;
}
