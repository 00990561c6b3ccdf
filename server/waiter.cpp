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
    if (waiter_.isOpen()) return true;
    if (!waiter_.open(net::Wakeable::kYes)) return false;
    {
        const std::lock_guard<std::mutex> lock(waiterLock_);
        waiterRunning_ = true;
    }
    int injectedError = 0;
    const bool injected = faults::fails(faults::Call::kStartWaiter, &injectedError);
    // A launch may fail without a reason of its own (memory): none older
    // may stand for one.
    net::setLastError(injected ? injectedError : 0);
    if (injected || !threads::launchDetached(&Core::waiterLoop, this)) {
        const net::KeptError reason;
        waiterRunning_ = false;
        waiter_.close();
        return false;
    }
    return true;
}

// Once the last connection has closed: the waiter holds none then, and
// ends at its next wake.
void Brellind::Core::endWaiter() {
    if (!waiter_.isOpen()) return;
    std::unique_lock<std::mutex> lock(waiterLock_);
    waiterEnding_ = true;
    const auto ended = [&] { return !waiterRunning_; };
    waiter_.wake();
    while (!waiterEnded_.wait_for(lock, std::chrono::milliseconds(kWakeRetryMs), ended)) {
        waiter_.wake();
    }
    lock.unlock();
    waiter_.close();
}

std::uint32_t Brellind::Core::waiterLoop(void* argument) {
    Core& core = *static_cast<Core*>(argument);
    void* reports[kReportsPerWait];
    char scratch[kRequestBuffer];
    for (;;) {
        const int lookAgainMs = core.watchOverLoops();
        {
            const std::lock_guard<std::mutex> lock(core.waiterLock_);
            if (core.waiterEnding_ && core.waiter_.empty()) break;
        }
        const Clock::time_point lookAt =
            lookAgainMs >= 0 ? deadlineAfter(lookAgainMs) : Clock::time_point::max();
        const int timeoutMs = core.waiter_.nextWaitMs(std::min(lookAt, core.stopGraceCutAt()));
        const int count = core.waiter_.wait(reports, kReportsPerWait, timeoutMs);
        for (int i = 0; i < count; ++i) {
            core.takeReport(static_cast<Connection*>(reports[i]), scratch);
        }
        core.endStopGraceWhenDue();
        core.expireWaits();
        if (count < 0) threads::sleepMilliseconds(kFailedWaitPauseMs);
    }
    // The last touch of the server: once the lock is let go, it may be gone.
    const std::lock_guard<std::mutex> lock(core.waiterLock_);
    core.waiterRunning_ = false;
    core.waiterEnded_.notify_all();
    return 0;
}

// What the waiter does with what a report brought: a request start that is
// in goes to a thread of its own, a wait that cannot go on here goes on on
// a thread of its own, and what has ended is closed.
void Brellind::Core::takeReport(Connection* reported, char* scratch) {
    using Report = WaitSet::Report;
    const Report report = waiter_.take(*reported, scratch);
    if (report == Report::kWaiting) return;
    OwnedConnection connection(reported);  // out of the set: the waiter's
    if (connection->draining) {
        if (report == Report::kNotWatched) {
            connection = launch(&Core::drainConnection, std::move(connection));
        }
        if (connection) endConnection(std::move(connection));
        return;
    }
    if (report == Report::kNoMemory) {
        dropRequest(std::move(connection));
        return;
    }
    if (report == Report::kNotWatched) {
        connection = launch(&Core::serveConnection, std::move(connection));
        if (connection) dropRequest(std::move(connection));
        return;
    }
    // Cut to make room meanwhile: whatever came last, the client has lost
    // its turn. Or the client went first.
    if (!endIntake(*connection) || report != Report::kRequestIn) {
        endConnection(std::move(connection));
        return;
    }
    connection->requestIn = true;
    connection = launch(&Core::serveConnection, std::move(connection));
    if (!connection) return;
    endConnection(std::move(connection));
    makeRoom();
}

// A connection in its intake that cannot be had for want of memory or a
// thread: closed, and room made for the clients waiting.
void Brellind::Core::dropRequest(OwnedConnection connection) {
    endIntake(*connection);
    endConnection(std::move(connection));
    makeRoom();
}

// Closes every connection whose wait is over: a request start that did not
// come in time, a drain that ran out, or a cut.
void Brellind::Core::expireWaits() {
    const Clock::time_point now = Clock::now();
    while (OwnedConnection connection = waiter_.takeDue(now)) {
        if (!connection->draining) endIntake(*connection);
        endConnection(std::move(connection));
    }
}
