// SPDX-License-Identifier: MIT
// The connection worker: one thread per accepted connection. It reads the
// start of the request, walks the request line, offers it to onRequest,
// answers 404 when the handler declines and closes the connection in order.
#include <algorithm>
#include <memory>

#include "deadline.h"
#include "request_intake.h"
#include "request_line.h"
#include "send_all.h"
#include "server_core.h"

// The member functions below are Brellind's; what they use is private.
using namespace brellind::detail;

namespace brellind::detail {
namespace {

constexpr char kNotFound[] = "HTTP/1.1 404 Not Found\r\n\r\n";

// Receives until a line feed has come or more than the window has arrived.
// The number of bytes held (at most the window), or -1 when the client
// closed, failed or ran out of time first. Where a cut cannot wake a wait
// (Windows), the intake looks again every drainIdleMs, the longest the
// server otherwise waits for a client's next bytes.
int receiveRequestStart(SOCKET socket, char* buffer, Clock::time_point deadline,
                        const TimeLimits& limits) {
    int held = 0;
    for (;;) {
        const int got = net::receive(socket, buffer + held, kRequestBuffer - held,
                                     millisecondsUntil(deadline), limits.drainIdleMs);
        if (got <= 0) return -1;
        bool done = false;
        held = takeReceived(buffer, held, got, &done);
        if (done) return held;
    }
}

// Walks the request and offers it to the server. False when it had to be
// abandoned: memory ran out for the parameters, or the handler threw.
bool dispatch(Brellind& server, SOCKET socket, char* held, int count,
              const TimeLimits& limits) noexcept {
    try {
        StringMap params;
        const char* path = walkRequestLine(held, count, params);
        if (path != nullptr && !server.onRequest(socket, path, &params)) {
            sendAll(socket, kNotFound, sizeof kNotFound - 1, limits);
        }
        return true;
    } catch (...) {
        return false;
    }
}

// Reads and drops what the client still sends until it closes its side, so
// that closing does not reset the connection under a reply it is still
// reading. Bounded by both limits, for clients that never close, whatever
// the handler did to the socket.
void drain(SOCKET socket, char* buffer, const TimeLimits& limits) {
    const Clock::time_point deadline = deadlineAfter(limits.drainTotalMs);
    for (;;) {
        const int wait = std::min(limits.drainIdleMs, millisecondsUntil(deadline));
        if (wait <= 0 || net::receiveAfterHandler(socket, buffer, kRequestBuffer, wait) <= 0) {
            return;
        }
    }
}

// Answers the request start held (none when `held` is below 0: the client
// went first) and closes the socket.
void answer(Brellind& server, SOCKET socket, char* buffer, int held, const TimeLimits& limits) {
    if (held < 0) {
        // The short close: no request line came.
        net::closeSocket(socket);
        return;
    }
    buffer[held] = '\0';
    const bool completed = dispatch(server, socket, buffer, held, limits);
    // The thread keeps SIGPIPE blocked (see threads::startThread): a send
    // of the handler's own may have left one waiting.
    threads::discardBrokenPipe();
    // A reply cut short, or an exchange abandoned whether or not bytes went
    // out, ends with a reset, so that the client cannot take what it got
    // for the whole response.
    if (takeSendCut() || !completed) {
        net::abortSocket(socket);
        return;
    }
    // The orderly close after an exchange, with or without a path.
    net::shutdownSend(socket);
    drain(socket, buffer, limits);
    net::closeSocket(socket);
}

}  // namespace
}  // namespace brellind::detail

thread_local const Brellind::Core::Connection* Brellind::Core::serving_ = nullptr;

const Brellind::Core::Connection* Brellind::Core::serving() { return serving_; }

const brellind::TimeLimits& Brellind::Core::sendLimits(const Brellind& server) {
    return serving_ != nullptr ? serving_->limits : server.limits;
}

// Serves one connection to its end and closes its socket.
std::uint32_t Brellind::Core::serveConnection(void* argument) {
    Core& core = *static_cast<Connection*>(argument)->core;
    {
        const std::unique_ptr<Connection> connection(static_cast<Connection*>(argument));
        serving_ = connection.get();
        char buffer[kRequestBuffer];
        core.beginIntake(*connection);
        int held =
            receiveRequestStart(connection->socket, buffer,
                                deadlineAfter(connection->limits.requestMs, connection->acceptedAt),
                                connection->limits);
        // Cut to make room: whatever came last, the client has lost its turn.
        if (!core.endIntake(*connection)) held = -1;
        answer(core.owner_, connection->socket, buffer, held, connection->limits);
        serving_ = nullptr;
    }
    core.connectionFinished();
    return 0;
}
