// SPDX-License-Identifier: MIT
// The waiter: one thread per server that holds every connection waiting
// for bytes, its request start's or, after the answer, the client's close
// (but for those an accept loop keeps in its own set), each with its
// deadline. A thread per waiting connection would cost a kernel stack and
// a switch at each arrival; here a connection takes a thread only while it
// is read, handled and answered. The waiter never
// blocks on a socket and never runs a handler: what is due goes on to a
// connection thread, what has ended is closed.
#include <algorithm>

#include "fault_injection.h"
#include "request_intake.h"
#include "server_core.h"
#include "thread_reuse.h"

// The member functions below are Brellind's; what they use is private.
using namespace brellind::detail;

namespace brellind::detail {
namespace {

// Reports taken from one wait.
constexpr int kReportsPerWait = 64;

// How often the last server's end sends its wake again, should one fail.
constexpr std::uint32_t kWakeRetryMs = 10;

// A wait that failed (it cannot, but for memory) is not retried at once.
constexpr std::uint32_t kFailedWaitPauseMs = 10;

}  // namespace
}  // namespace brellind::detail

// With the first start. Under lifecycle_.
bool Brellind::Core::startWaiter() {
    if (poller_ != nullptr) return true;
    poller_ = net::openPoller();
    if (poller_ == nullptr) return false;
    {
        const std::lock_guard<std::mutex> lock(waiterLock_);
        waiterRunning_ = true;
    }
    int injectedError = 0;
    if (faults::fails(faults::Call::kStartWaiter, &injectedError) ||
        !threads::launchDetached(&Core::waiterLoop, this)) {
        waiterRunning_ = false;
        net::closePoller(poller_);
        poller_ = nullptr;
        return false;
    }
    return true;
}

// Once the last connection has closed: the waiter holds none then, and
// ends at its next wake.
void Brellind::Core::endWaiter() {
    if (poller_ == nullptr) return;
    std::unique_lock<std::mutex> lock(waiterLock_);
    waiterEnding_ = true;
    const auto ended = [&] { return !waiterRunning_; };
    net::wakePoller(poller_);
    while (!waiterEnded_.wait_for(lock, std::chrono::milliseconds(kWakeRetryMs), ended)) {
        net::wakePoller(poller_);
    }
    lock.unlock();
    net::closePoller(poller_);
    poller_ = nullptr;
}

// The connection is the waiter's once its socket is watched. A deadline
// before the waiter's current wait ends wakes it, so that it waits no
// longer than the earliest; when the wake or the watch fails, the
// connection stays the caller's.
bool Brellind::Core::enterWaiter(Connection* connection, Clock::time_point deadline) {
    const std::lock_guard<std::mutex> lock(waiterLock_);
    if (!waiting_.insert(*connection, deadline)) return false;
    if (deadline < wakesAt_) {
        if (!net::wakePoller(poller_)) {
            waiting_.remove(*connection);
            return false;
        }
        wakesAt_ = deadline;
    }
    if (!net::watch(poller_, connection->socket, connection)) {
        waiting_.remove(*connection);
        return false;
    }
    return true;
}

void Brellind::Core::leaveWaiter(Connection* connection) {
    const std::lock_guard<std::mutex> lock(waiterLock_);
    waiting_.remove(*connection);
}

std::uint32_t Brellind::Core::waiterLoop(void* argument) {
    Core& core = *static_cast<Core*>(argument);
    void* reports[kReportsPerWait];
    char scratch[kRequestBuffer];
    for (;;) {
        const int lookAgainMs = core.watchOverLoops();
        int timeoutMs = -1;
        {
            const std::lock_guard<std::mutex> lock(core.waiterLock_);
            if (core.waiterEnding_ && core.waiting_.empty()) break;
            const Connection* const earliest = core.waiting_.earliest();
            Clock::time_point wakeAt =
                earliest != nullptr ? earliest->deadline : Clock::time_point::max();
            if (lookAgainMs >= 0) wakeAt = std::min(wakeAt, deadlineAfter(lookAgainMs));
            core.wakesAt_ = wakeAt;
            if (wakeAt != Clock::time_point::max()) timeoutMs = millisecondsUntil(wakeAt);
        }
        const int count = net::waitForReports(core.poller_, reports, kReportsPerWait, timeoutMs);
        for (int i = 0; i < count; ++i) {
            core.takeReport(static_cast<Connection*>(reports[i]), scratch);
        }
        core.expireWaits();
        if (count < 0) threads::sleepMilliseconds(kFailedWaitPauseMs);
    }
    // The last touch of the server: once the lock is let go, it may be gone.
    const std::lock_guard<std::mutex> lock(core.waiterLock_);
    core.waiterRunning_ = false;
    core.waiterEnded_.notify_all();
    return 0;
}

// Bytes, the end or a failure on a waiting connection.
void Brellind::Core::takeReport(Connection* connection, char* scratch) {
    const SOCKET socket = connection->socket;
    if (connection->draining) {
        if (clientHasClosed(socket, scratch, kDrainReadsPerReport)) {
            // The client's close, at last: the drain is over.
            leaveWaiter(connection);
            endConnection(connection);
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(waiterLock_);
            waiting_.move(*connection, connection->nextDrainDeadline());
        }
        if (net::rewatch(poller_, socket, connection)) return;
        leaveWaiter(connection);
        if (threads::launchDetached(&Core::drainConnection, connection)) return;
        endConnection(connection);
        return;
    }

    const IntakeStep step = receiveIntake(connection);
    if (step == IntakeStep::kNoMemory) {
        leaveWaiter(connection);
        dropRequest(connection);
        return;
    }
    if (step == IntakeStep::kMore) {
        if (net::rewatch(poller_, socket, connection)) return;
        // The wait goes on, on a thread of the connection's own.
        leaveWaiter(connection);
        if (!threads::launchDetached(&Core::serveConnection, connection)) dropRequest(connection);
        return;
    }
    leaveWaiter(connection);
    // Cut to make room meanwhile: whatever came last, the client has lost
    // its turn. Or the client went first.
    if (!endIntake(*connection) || step != IntakeStep::kComplete) {
        endConnection(connection);
        return;
    }
    connection->requestIn = true;
    if (threads::launchDetached(&Core::serveConnection, connection)) return;
    endConnection(connection);
    makeRoom();
}

// A connection in its intake that cannot be had for want of memory or a
// thread: closed, and room made for the clients waiting.
void Brellind::Core::dropRequest(Connection* connection) {
    endIntake(*connection);
    endConnection(connection);
    makeRoom();
}

// Closes every connection whose wait is over: a request start that did not
// come in time, a drain that ran out, or a cut.
void Brellind::Core::expireWaits() {
    const Clock::time_point now = Clock::now();
    for (;;) {
        Connection* connection = nullptr;
        {
            const std::lock_guard<std::mutex> lock(waiterLock_);
            connection = waiting_.earliest();
            if (connection == nullptr || now < connection->deadline) return;
            waiting_.remove(*connection);
        }
        net::unwatch(poller_, connection->socket);
        if (!connection->draining) endIntake(*connection);
        endConnection(connection);
    }
}

// Under intakeLock_. False when the connection is not in the waiter.
bool Brellind::Core::expireNow(Connection* connection) {
    const std::lock_guard<std::mutex> lock(waiterLock_);
    if (!DeadlineHeap<Connection>::holds(*connection)) return false;
    const Clock::time_point now = Clock::now();
    waiting_.move(*connection, now);
    if (now < wakesAt_ && net::wakePoller(poller_)) wakesAt_ = now;
    return true;
}
