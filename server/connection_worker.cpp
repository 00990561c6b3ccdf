// SPDX-License-Identifier: MIT
// The connection worker: what becomes of an accepted connection. Its
// request start is taken as it comes (at the accept when it is in already,
// else in the accepting loop's set or the waiter), the request line walked
// and offered to onRequest on a thread that runs nothing else meanwhile,
// 404 answered when the handler declines, and the connection closed in
// order, the loop's set or the waiter taking the wait for the client's
// close.
#include <algorithm>
#include <cstring>
#include <new>

#include "deadline.h"
#include "fault_injection.h"
#include "request_intake.h"
#include "request_line.h"
#include "send_all.h"
#include "server_core.h"
#include "thread_reuse.h"

// The member functions below are Brellind's; what they use is private.
using namespace brellind::detail;

namespace brellind::detail {
namespace {

constexpr char kNotFound[] = "HTTP/1.1 404 Not Found\r\n\r\n";

// How many receives the serving thread spends on what a client still sends
// after its answer before it leaves the rest of the drain to the waiter.
constexpr int kDrainReadsHere = 4;

// Receives on the connection's own thread, after the `held` bytes already
// in, until a line feed has come or more than the window has arrived. The
// number of bytes held (at most the window), or -1 when the client closed,
// failed or ran out of time first. Where a cut cannot wake a wait
// (Windows), the intake looks again every drainIdleMs, the longest the
// server otherwise waits for a client's next bytes.
int receiveRequestStart(SOCKET socket, char* buffer, int held, Clock::time_point deadline,
                        const TimeLimits& limits) {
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
            // The close follows at once, on every thread.
            sendAll(socket, kNotFound, sizeof kNotFound - 1, limits, net::SendEnd::kCloseFollows);
        }
        return true;
    } catch (...) {
        return false;
    }
}

// The drain on a thread of its own: reads and drops what the client still
// sends until it closes its side, bounded by both limits for clients that
// never close, whatever the handler did to the socket. The whole drain ends
// at `deadline`, however much of it the waiter has taken already.
void drain(SOCKET socket, char* buffer, Clock::time_point deadline, const TimeLimits& limits) {
    for (;;) {
        const int wait = std::min(limits.drainIdleMs, millisecondsUntil(deadline));
        if (wait <= 0 || net::receiveAfterHandler(socket, buffer, kRequestBuffer, wait) <= 0) {
            return;
        }
    }
}

}  // namespace
}  // namespace brellind::detail

namespace {
// The connection the calling thread serves (a Core::Connection), if any.
thread_local const void* servingNow = nullptr;
// Its answer's held bytes where an accept loop serves it inline.
thread_local HeldAnswer* servingHeldAnswer = nullptr;
}  // namespace

const Brellind::Core::Connection* Brellind::Core::serving() {
    return static_cast<const Connection*>(servingNow);
}

const brellind::TimeLimits& Brellind::Core::sendLimits(const Brellind& server) {
    const Connection* const current = serving();
    return current != nullptr ? current->limits : server.limits;
}

HeldAnswer* Brellind::Core::heldAnswer(SOCKET socket) {
    const Connection* const current = serving();
    return current != nullptr && current->socket == socket ? servingHeldAnswer : nullptr;
}

// A fast client's request line is often in by the time its connection is
// accepted: then the accept loop serves it at once, with no thread woken
// and no wait. Any other waits, with what has come, in the loop's own set,
// which serves it too when its request start follows within a moment, or
// else in the waiter.
Brellind::Core::OwnedConnection Brellind::Core::takeFirstBytes(OwnedConnection connection,
                                                               char* buffer, int* held,
                                                               AcceptLoop& loop) {
    const int got = net::receiveNow(connection->socket, buffer, kRequestBuffer);
    if (got != net::kNothingYet) {
        if (got <= 0) {
            // The short close: no request line came.
            endConnection(std::move(connection));
            return nullptr;
        }
        bool done = false;
        *held = takeReceived(buffer, 0, got, &done);
        if (done) return connection;
        if (!keepRequestStart(*connection, buffer, *held)) {
            endConnection(std::move(connection));
            makeRoom();
            return nullptr;
        }
    }
    // A fast client's request start follows within moments of its connect.
    const Clock::time_point moment = deadlineAfter(kOwnIntakeMs, connection->acceptedAt);
    connection = loop.waits.keep(std::move(connection), moment);
    if (connection) waitForRequest(std::move(connection));
    return nullptr;
}

// The waiter holds the connection until its request start is in; when it
// cannot, the connection waits on a thread of its own, as it would with no
// waiter at all.
void Brellind::Core::waitForRequest(OwnedConnection connection) {
    beginIntake(*connection);
    const Clock::time_point deadline = intakeEnd(*connection);
    connection = waiter_.keep(std::move(connection), deadline);
    if (connection) connection = launch(&Core::serveConnection, std::move(connection));
    if (connection) dropRequest(std::move(connection));
}

Brellind::Core::OwnedConnection Brellind::Core::launch(threads::Routine routine,
                                                       OwnedConnection connection) {
    if (!threads::launchDetached(routine, connection.get())) return connection;
    connection.release();  // the thread's, which takes it up again
    return nullptr;
}

// A connection's own thread: handed a request start that the waiter or an
// accept loop has completed, or, when the waiter could not take it, the
// wait for it too.
std::uint32_t Brellind::Core::serveConnection(void* argument) {
    OwnedConnection connection(static_cast<Connection*>(argument));
    Core& core = *connection->core;
    char buffer[kRequestBuffer];
    int held = takeHeldRequest(connection.get(), buffer);
    if (!connection->requestIn) {
        held = receiveRequestStart(connection->socket, buffer, held, core.intakeEnd(*connection),
                                   connection->limits);
        // Cut to make room: whatever came last, the client has lost its turn.
        if (!core.endIntake(*connection)) held = -1;
    }
    if (held < 0) {
        endConnection(std::move(connection));
        return 0;
    }
    core.serve(std::move(connection), buffer, held, nullptr);
    return 0;
}

Brellind::Core::IntakeStep Brellind::Core::receiveIntake(Connection* connection) {
    if (connection->request == nullptr && !keepRequestStart(*connection, nullptr, 0)) {
        return IntakeStep::kNoMemory;
    }
    const int got =
        net::receiveNow(connection->socket, connection->request.get() + connection->held,
                        kRequestBuffer - connection->held);
    if (got == net::kNothingYet) return IntakeStep::kMore;
    if (got <= 0) return IntakeStep::kEnded;
    bool done = false;
    connection->held = takeReceived(connection->request.get(), connection->held, got, &done);
    return done ? IntakeStep::kComplete : IntakeStep::kMore;
}

bool Brellind::Core::keepRequestStart(Connection& connection, const char* bytes, int held) {
    int injectedError = 0;
    if (faults::fails(faults::Call::kRequestBuffer, &injectedError)) return false;
    connection.request.reset(new (std::nothrow) char[kRequestBuffer]);
    if (connection.request == nullptr) return false;
    if (held > 0) std::memcpy(connection.request.get(), bytes, static_cast<std::size_t>(held));
    connection.held = held;
    return true;
}

int Brellind::Core::takeHeldRequest(Connection* connection, char* buffer) {
    if (connection->request != nullptr) {
        std::memcpy(buffer, connection->request.get(), static_cast<std::size_t>(connection->held));
        connection->request.reset();
    }
    return connection->held;
}

// A handler on a thread of its own that ran long and waited more often
// than it was preempted blocks: while such handlers come, the loops leave
// the next handlers to threads of their own. One that ran as long without
// waiting computed, or was preempted (a busy machine), which holding a loop
// costs nothing more than it costs anyway; a wait for a lock held by a
// thread preempted meanwhile counts as one.
void Brellind::Core::noteBlocking(Clock::time_point began, const threads::Switches& before) {
    const Clock::time_point now = Clock::now();
    if (now - began < std::chrono::milliseconds(kBlockingHandlerMs)) return;
    const threads::Switches after = threads::switchesSoFar();
    if (after.waited - before.waited > after.preempted - before.preempted) handlerBlocked(now);
}

bool Brellind::Core::serve(OwnedConnection connection, char* buffer, int held, AcceptLoop* loop) {
    const bool ownThread = loop == nullptr;
    servingNow = connection.get();
    if (!ownThread) {
        servingHeldAnswer = &loop->answer;
        loop->answer.begin(connection->socket);
    }
    buffer[held] = '\0';
    // A loop's handler is the waiter's to watch (watchOverLoops): counting
    // switches costs a system call, which the common case, an instant
    // handler on its loop, is spared.
    const Clock::time_point began = ownThread ? Clock::now() : Clock::time_point{};
    const threads::Switches switchesBefore =
        ownThread ? threads::switchesSoFar() : threads::Switches{};
    const bool completed = dispatch(owner_, connection->socket, buffer, held, connection->limits);
    if (ownThread) noteBlocking(began, switchesBefore);
    if (!ownThread) loop->answer.end();
    // A reply cut short, or an exchange abandoned whether or not bytes went
    // out, ends with a reset, so that the client cannot take what it got
    // for the whole response. After a whole one the half-close goes first,
    // before the thread's own bookkeeping: the answer's last bytes wait in
    // the socket for it.
    const bool whole = !takeSendCut() && completed;
    if (whole) net::shutdownSend(connection->socket);
    // The thread keeps SIGPIPE blocked (see threads::startThread): a send
    // of the handler's own may have left one waiting.
    threads::discardBrokenPipe();
    servingNow = nullptr;
    servingHeldAnswer = nullptr;
    const bool rejoined = loop != nullptr && rejoinAccepting(loop->start);
    if (!whole) {
        net::abortSocket(connection->socket);
        finish(connection.release());
        return rejoined;
    }
    closeInOrder(std::move(connection), buffer, rejoined ? loop : nullptr, loop == nullptr);
    return rejoined;
}

// Closing at once under a reply the client is still reading would reset
// the connection and could destroy the reply: the close waits for the
// client's, reading and dropping what it still sends.
void Brellind::Core::closeInOrder(OwnedConnection connection, char* buffer, AcceptLoop* rejoined,
                                  bool mayWaitHere) {
    // Just after its answer a client has seldom read it, let alone closed:
    // a receive now would most often find nothing, and the set of the loop
    // that served it takes the close with whatever else is due. Elsewhere
    // a close already in spares the waiter a wake.
    if (rejoined == nullptr && clientHasClosed(connection->socket, buffer, kDrainReadsHere)) {
        endConnection(std::move(connection));
        return;
    }
    beginDrain(*connection);
    const Clock::time_point idleEnd = connection->nextDrainDeadline();
    if (Clock::now() >= idleEnd) {
        endConnection(std::move(connection));
        return;
    }
    if (rejoined != nullptr) connection = keepDrain(*rejoined, std::move(connection), idleEnd);
    if (connection) connection = waiter_.keep(std::move(connection), idleEnd);
    if (connection && !mayWaitHere) {
        connection = launch(&Core::drainConnection, std::move(connection));
    }
    if (!connection) return;
    drain(connection->socket, buffer, connection->drainEnd, connection->limits);
    endConnection(std::move(connection));
}

// The drain on a thread of its own, for a connection the waiter could not
// take from an accept loop.
std::uint32_t Brellind::Core::drainConnection(void* argument) {
    OwnedConnection connection(static_cast<Connection*>(argument));
    char buffer[kRequestBuffer];
    drain(connection->socket, buffer, connection->drainEnd, connection->limits);
    endConnection(std::move(connection));
    return 0;
}

// Takes, without waiting, what the client still sends, `reads` receives at
// most: a client that sends without end cannot hold the caller.
bool Brellind::Core::clientHasClosed(SOCKET socket, char* scratch, int reads) {
    for (int read = 0; read < reads; ++read) {
        const int got = net::receiveNow(socket, scratch, kRequestBuffer);
        if (got == net::kNothingYet) return false;
        if (got <= 0) return true;
    }
    return false;
}

void Brellind::Core::endConnection(OwnedConnection connection) { connection.reset(); }

// The handle's end: the connection's last touch of the server, which may
// be gone once it has returned.
void Brellind::Core::EndConnection::operator()(Connection* connection) const {
    net::closeSocket(connection->socket);
    connection->core->finish(connection);
}

void Brellind::Core::finish(Connection* connection) {
    delete connection;
    connectionFinished();
}
