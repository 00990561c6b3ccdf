// SPDX-License-Identifier: MIT
// The accept loops: threads that each wait in a set of sockets of their
// own, which holds the listener and the drains of the connections the
// thread has served. A thread accepts a connection, serves it itself when
// its request start is in, leaves the wait for the client's close in its
// own set and accepts again: a connection never changes threads, and no
// thread is woken for it but the one that accepts it.
//
// A handler that blocks holds its loop. The waiter watches the loops while
// any of them serves: it takes the drains of a loop whose handler has run
// past kStallMs, and when every loop's has, starts one more loop.
#include <algorithm>
#include <new>

#include "newest_first_list.h"
#include "request_intake.h"
#include "server_core.h"
#include "thread_reuse.h"

// The member functions below are Brellind's; what they use is private.
using namespace brellind::detail;

namespace brellind::detail {
namespace {

// How long a handler may run before the waiter looks after what its loop
// holds: its drains, and, when every loop serves that long, the accepting.
// Also how often the waiter looks while any loop serves.
constexpr int kStallMs = 5;

// Reports taken from one wait of a loop.
constexpr int kReportsPerWait = 64;

// A loop's wait ends at least every drainIdleMs, or this often when the
// drain has no idle limit, for a look at the listener: one closed from
// outside reports nothing.
constexpr int kListenerLookMs = 1000;

// A wait that failed (it cannot, but for memory) is not retried at once.
constexpr std::uint32_t kFailedWaitPauseMs = 10;

// How long an accept loop pauses when the process runs out of descriptors
// or memory, or the network is down: doubled after each failure in a row,
// reset by a success.
constexpr std::uint32_t kFirstBackoffMs = 5;
constexpr std::uint32_t kMaxBackoffMs = 1000;

// How many connections in a row may fail on their own (aborted, reset)
// before the loop pauses as above: a burst of them under load never slows
// accepting, and an error that every accept meets cannot spin the loop.
constexpr int kRetriesBeforePause = 8;

class Backoff {
public:
    void pause() {
        threads::sleepMilliseconds(delayMs_);
        delayMs_ = std::min(delayMs_ * 2, kMaxBackoffMs);
    }
    // One connection failed: retried at once, but for a long run of them.
    void connectionFailed() {
        if (failuresInARow_ < kRetriesBeforePause) {
            ++failuresInARow_;
        } else {
            pause();
        }
    }
    void reset() {
        delayMs_ = kFirstBackoffMs;
        failuresInARow_ = 0;
    }

private:
    std::uint32_t delayMs_ = kFirstBackoffMs;
    int failuresInARow_ = 0;
};

Clock::rep ticksOf(Clock::time_point time) { return time.time_since_epoch().count(); }

}  // namespace
}  // namespace brellind::detail

// The loop's set takes the listener here, under the lock that its close
// takes too, so that no loop can still be putting it into its set while a
// thread closes it.
bool Brellind::Core::launchLoop() {
    auto* const loop = new (std::nothrow) AcceptLoop(this, startsBegun_);
    if (loop == nullptr) return false;
    openOwnSet(*loop);
    if (threads::launchDetached(&Core::acceptLoop, loop)) return true;
    if (loop->poller != nullptr) net::closePoller(loop->poller);
    delete loop;
    return false;
}

std::uint32_t Brellind::Core::acceptLoop(void* argument) {
    AcceptLoop& loop = *static_cast<AcceptLoop*>(argument);
    Core& core = *loop.core;
    // Opened by start before this loop was launched, and closed only once
    // no thread is left in the loops, which this one is until it ends.
    net::AcceptWait* const wait = core.acceptWait_;
    core.listLoop(loop);
    std::unique_lock<std::mutex> own(loop.lock);
    void* reports[kReportsPerWait];
    Backoff backoff;
    FirstBytesWait firstBytesWait;
    bool listenerGone = false;
    bool listening = true;  // counted among the loops
    while (core.owner_.running == 1) {
        char buffer[kRequestBuffer];
        net::AcceptFailure failure = net::AcceptFailure::kNone;
        SOCKET socket = INVALID_SOCKET;
        if (loop.poller == nullptr) {
            socket = net::acceptConnection(wait, &failure);
        } else if (core.awaitArrival(loop, reports, buffer)) {
            socket = net::acceptWaiting(wait, &failure);
        } else {
            continue;
        }
        if (socket == INVALID_SOCKET) {
            if (failure == net::AcceptFailure::kListenerGone ||
                failure == net::AcceptFailure::kStopped) {
                listenerGone = failure == net::AcceptFailure::kListenerGone;
                break;
            }
            if (failure == net::AcceptFailure::kExhausted) {
                core.makeRoom();
                backoff.pause();
            } else if (failure == net::AcceptFailure::kNetworkDown) {
                backoff.pause();  // no room is made: nothing is short of it
            } else if (failure != net::AcceptFailure::kNoneWaiting) {
                backoff.connectionFailed();
            }
            continue;
        }

        Connection* const connection = core.admit(socket);
        if (connection == nullptr) {
            core.makeRoom();
            backoff.pause();
            continue;
        }
        backoff.reset();
        const int held = core.takeFirstBytes(connection, buffer, firstBytesWait);
        if (held < 0) continue;  // the waiter, a thread or the close has it
        core.leaveAccepting();
        own.unlock();
        core.beginServing(loop);
        listening = core.serve(connection, buffer, held, &loop);
        // A handler may have left its mark on the thread (a signal mask).
        threads::resetThreadState();
        own.lock();
        loop.servingSince.store(0);
        if (!listening) break;
    }
    own.unlock();
    core.unlistLoop(loop);
    if (listening) core.endListening(listenerGone);
    // The drains keep the server alive until they end; once the last is
    // handed over, the server may be gone.
    if (!loop.drains.empty()) core.handOverDrains(loop);
    if (loop.poller != nullptr) net::closePoller(loop.poller);
    delete &loop;
    return 0;
}

// Without a set of its own, or with one that cannot hold the listener, the
// loop waits in a plain blocking accept, and its drains go to the waiter.
void Brellind::Core::openOwnSet(AcceptLoop& loop) {
    loop.poller = net::openPoller();
    if (loop.poller == nullptr || net::watchListener(loop.poller, acceptWait_, &loop)) return;
    net::closePoller(loop.poller);
    loop.poller = nullptr;
}

// Waits in the loop's own set, and takes its drains' reports and ends those
// past their deadline. True when the listener may hold a connection: it
// reported, or a look at it is due.
bool Brellind::Core::awaitArrival(AcceptLoop& loop, void** reports, char* scratch) {
    int timeoutMs = limits_.drainIdleMs > 0 ? limits_.drainIdleMs : kListenerLookMs;
    if (const Connection* const earliest = loop.drains.earliest()) {
        timeoutMs = std::min(timeoutMs, millisecondsUntil(earliest->deadline));
    }
    const int count = net::waitForReports(loop.poller, reports, kReportsPerWait, timeoutMs);
    bool arrival = count <= 0;
    for (int i = 0; i < count; ++i) {
        if (reports[i] == &loop) {
            arrival = true;
        } else {
            takeOwnReport(loop, static_cast<Connection*>(reports[i]), scratch);
        }
    }
    expireOwnDrains(loop);
    if (count < 0) threads::sleepMilliseconds(kFailedWaitPauseMs);
    return arrival;
}

// Bytes, the end or a failure on a draining connection of the loop's own.
void Brellind::Core::takeOwnReport(AcceptLoop& loop, Connection* connection, char* scratch) {
    if (clientHasClosed(connection->socket, scratch, kDrainReadsPerReport)) {
        loop.drains.remove(*connection);
        endConnection(connection);
        return;
    }
    loop.drains.move(*connection, connection->nextDrainDeadline());
    if (net::rewatch(loop.poller, connection->socket, connection)) return;
    loop.drains.remove(*connection);
    handOverDrain(connection);
}

void Brellind::Core::expireOwnDrains(AcceptLoop& loop) {
    const Clock::time_point now = Clock::now();
    while (Connection* const connection = loop.drains.earliest()) {
        if (now < connection->deadline) return;
        loop.drains.remove(*connection);
        net::unwatch(loop.poller, connection->socket);
        endConnection(connection);
    }
}

bool Brellind::Core::keepDrain(AcceptLoop& loop, Connection* connection,
                               Clock::time_point deadline) {
    if (loop.poller == nullptr) return false;
    const std::lock_guard<std::mutex> lock(loop.lock);
    if (!loop.drains.insert(*connection, deadline)) return false;
    if (net::watch(loop.poller, connection->socket, connection)) return true;
    loop.drains.remove(*connection);
    return false;
}

void Brellind::Core::handOverDrains(AcceptLoop& loop) {
    while (Connection* const connection = loop.drains.earliest()) {
        loop.drains.remove(*connection);
        net::unwatch(loop.poller, connection->socket);
        handOverDrain(connection);
    }
}

// The waiter takes the drain, with the deadline it has; when it cannot, a
// thread of its own, else it ends now.
void Brellind::Core::handOverDrain(Connection* connection) {
    if (enterWaiter(connection, connection->deadline)) return;
    if (threads::launchDetached(&Core::drainConnection, connection)) return;
    endConnection(connection);
}

void Brellind::Core::listLoop(AcceptLoop& loop) {
    const std::lock_guard<std::mutex> lock(loopsLock_);
    addNewest(newestLoop_, loop);
}

void Brellind::Core::unlistLoop(AcceptLoop& loop) {
    const std::lock_guard<std::mutex> lock(loopsLock_);
    unlink(newestLoop_, loop);
}

// The waiter falls asleep only by a swap that fails once a handler has
// begun since its look at the loops, so that either it sees this handler
// or this handler finds it asleep and wakes it. Should the wake fail, the
// waiter still looks at its next deadline.
void Brellind::Core::beginServing(AcceptLoop& loop) {
    loop.servingSince.store(ticksOf(Clock::now()));
    if (watchState_.exchange(kHandlerBegun) == kWatchAsleep) net::wakePoller(poller_);
}

int Brellind::Core::watchOverLoops() {
    const Clock::time_point now = Clock::now();
    const Clock::rep stalledBefore = ticksOf(now - std::chrono::milliseconds(kStallMs));
    bool serving = false;
    bool everyLoopStalled = true;
    {
        const std::lock_guard<std::mutex> lock(loopsLock_);
        for (AcceptLoop* loop = newestLoop_; loop != nullptr; loop = loop->older) {
            const Clock::rep since = loop->servingSince.load();
            if (since == 0) {
                everyLoopStalled = false;
                continue;
            }
            serving = true;
            if (since > stalledBefore) {
                everyLoopStalled = false;
                continue;
            }
            // Free only while the loop still serves: between handlers the
            // loop holds it.
            std::unique_lock<std::mutex> held(loop->lock, std::try_to_lock);
            if (held.owns_lock()) handOverDrains(*loop);
        }
        if (newestLoop_ == nullptr) everyLoopStalled = false;
    }
    if (everyLoopStalled) startRelief();
    // Asleep only after a look with no handler begun since the one before
    // and none running.
    const int state = watchState_.exchange(kWatching);
    int watching = kWatching;
    if (!serving && state != kHandlerBegun &&
        watchState_.compare_exchange_strong(watching, kWatchAsleep)) {
        return -1;
    }
    return kStallMs;
}
