// SPDX-License-Identifier: MIT
// The accept loops: threads that each wait in a set of sockets of their
// own, which holds the listener and the connections the thread accepted
// while their request start comes or, once served, their client's close.
// A thread accepts a connection, serves it itself once its request start
// is in, leaves the wait for the client's close in its own set and accepts
// again: a connection never changes threads, and no thread is woken for it
// but the one that accepts it.
//
// A handler that blocks would hold its loop, and with it the accepting.
// So once a handler is seen blocking (the waiter finds a loop's handler
// past kBlockingHandlerMs with its thread asleep, or a handler on a thread
// of its own ran that long and waited meanwhile), the loops serve none
// themselves for a while: each request goes to a thread of its own, as
// many at once as come in. Instant handlers never turn it on, and keep
// their one thread and no wake-up.
//
// The waiter watches the loops while any of them serves: it takes the
// waits of a loop whose handler has run past kStallMs, and
// when every loop's has, starts one more loop, or accepts in their place
// when no thread can be had. It starts one as well when it finds every
// loop serving and the process may run on more cores than there are loops.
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
// holds: its waits, and, when every loop serves that long, the accepting.
// Also how often the waiter looks while any loop serves.
constexpr int kStallMs = 5;

// Reports taken from one wait of a loop.
constexpr int kReportsPerWait = 64;

// Connections a wait that found the listener ready lets the loop accept,
// one after another, before it waits again: a busy queue then costs a wait
// per batch, not per connection, and the loop's own set still waits at
// least that often. An idle queue costs one accept that finds none.
constexpr int kAcceptsPerWake = 16;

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
    // The next pause, doubled after each.
    std::uint32_t nextPauseMs() {
        const std::uint32_t delay = delayMs_;
        delayMs_ = std::min(delayMs_ * 2, kMaxBackoffMs);
        return delay;
    }
    // One connection failed: retried at once (0), but for a long run of
    // them.
    std::uint32_t connectionFailed() {
        if (failuresInARow_ < kRetriesBeforePause) {
            ++failuresInARow_;
            return 0;
        }
        return nextPauseMs();
    }
    void reset() {
        delayMs_ = kFirstBackoffMs;
        failuresInARow_ = 0;
    }

private:
    std::uint32_t delayMs_ = kFirstBackoffMs;
    int failuresInARow_ = 0;
};

}  // namespace
}  // namespace brellind::detail

// The loop's set takes the listener here, under the lock that its close
// takes too, so that no loop can still be putting it into its set while a
// thread closes it.
bool Brellind::Core::launchLoop() {
    auto* const loop = new (std::nothrow) AcceptLoop(this, startsBegun_);
    if (loop == nullptr) {
        net::setLastError(net::errorNumber(net::OwnError::kNoResources));
        return false;
    }
    openOwnSet(*loop);
    {
        const std::lock_guard<std::mutex> lock(loopsLock_);
        ++loopThreads_;  // before it runs, so that no wait can miss it
    }
    // A launch may fail without a reason of its own (memory): none older
    // may stand for one.
    net::setLastError(0);
    if (threads::launchDetached(&Core::acceptLoop, loop)) return true;
    const net::KeptError reason;
    loopThreadEnded();
    loop->waits.close();
    delete loop;
    return false;
}

std::uint32_t Brellind::Core::acceptLoop(void* argument) {
    AcceptLoop& loop = *static_cast<AcceptLoop*>(argument);
    Core& core = *loop.core;
    loop.thread.store(threads::currentThreadNumber());
    // Opened by start before this loop was launched, and closed only once
    // no thread is left in the loops, which this one is until it ends.
    net::AcceptWait* const wait = core.acceptWait_;
    core.listLoop(loop);
    std::unique_lock<std::mutex> own(loop.lock);
    void* reports[kReportsPerWait];
    Backoff backoff;
    bool listenerGone = false;
    bool listening = true;  // counted among the loops
    int acceptsLeft = 0;    // of the last wake's batch
    while (core.owner_.running == 1) {
        char buffer[kRequestBuffer];
        OwnedConnection connection = core.takeReady(loop);
        bool arrival = true;
        bool inBatch = false;  // no wait of the set since the last accept
        if (!connection && loop.waits.isOpen()) {
            if (acceptsLeft > 0) {
                --acceptsLeft;
                inBatch = true;
            } else {
                arrival = core.awaitArrival(loop, reports, buffer);
                connection = core.takeReady(loop);
                acceptsLeft = arrival ? kAcceptsPerWake - 1 : 0;
            }
        }
        int held = 0;
        if (connection) {
            if (core.handlersBlock()) {
                // Its request start is still its own.
                core.serveElsewhere(std::move(connection));
                continue;
            }
            held = takeHeldRequest(connection.get(), buffer);
        } else if (arrival) {
            net::AcceptFailure failure = net::AcceptFailure::kNone;
            const SOCKET socket = loop.waits.isOpen() ? net::acceptWaiting(wait, &failure)
                                                      : net::acceptConnection(wait, &failure);
            if (socket == INVALID_SOCKET) {
                acceptsLeft = 0;
                if (failure == net::AcceptFailure::kListenerGone ||
                    failure == net::AcceptFailure::kStopped) {
                    listenerGone = failure == net::AcceptFailure::kListenerGone;
                    break;
                }
                if (failure == net::AcceptFailure::kExhausted) {
                    // A batch leaves the set's reports unread, and the
                    // drains among them that have ended hold descriptors:
                    // the set is read first, and a shortage that outlasts
                    // that pauses.
                    if (inBatch) continue;
                    core.makeRoom();
                    core.pauseAccepting(loop, backoff.nextPauseMs());
                } else if (failure == net::AcceptFailure::kNetworkDown) {
                    // No room is made: nothing is short of it.
                    core.pauseAccepting(loop, backoff.nextPauseMs());
                } else if (failure != net::AcceptFailure::kNoneWaiting) {
                    core.pauseAccepting(loop, backoff.connectionFailed());
                }
                continue;
            }
            connection = core.admit(socket, loop.start);
            if (!connection) {
                acceptsLeft = 0;
                core.makeRoom();
                core.pauseAccepting(loop, backoff.nextPauseMs());
                continue;
            }
            backoff.reset();
            connection = core.takeFirstBytes(std::move(connection), buffer, &held, loop);
        }
        if (!connection) continue;  // its set, the waiter, a thread or the close has it
        if (core.handlersBlock()) {
            core.handOff(std::move(connection), buffer, held);
            continue;
        }
        core.leaveAccepting();
        own.unlock();
        core.beginServing(loop);
        listening = core.serve(std::move(connection), buffer, held, &loop);
        // A handler may have left its mark on the thread (a signal mask).
        threads::resetThreadState();
        own.lock();
        loop.servingSince.store(0);
        if (!listening) break;
    }
    own.unlock();
    core.unlistLoop(loop);
    if (listening) core.endListening(listenerGone);
    // The waits keep the server alive until they end; once the last is
    // handed over, the server may be gone.
    if (!loop.waits.empty() || !loop.ready.empty()) core.handOverWaits(loop);
    loop.waits.close();
    delete &loop;
    core.loopThreadEnded();
    return 0;
}

// Without a set of its own, or with one that cannot hold the listener, the
// loop waits in a plain blocking accept, and its connections wait in the
// waiter.
void Brellind::Core::openOwnSet(AcceptLoop& loop) {
    loop.acceptsAgainAt = Clock::time_point{};  // a new set holds the listener
    if (!loop.waits.open(net::Wakeable::kNo) || loop.waits.holdListener(acceptWait_, &loop)) return;
    loop.waits.close();
}

// Waits in the loop's own set, takes its connections' reports and moves
// on those whose wait there is over.
bool Brellind::Core::awaitArrival(AcceptLoop& loop, void** reports, char* scratch) {
    const bool paused = loop.acceptsAgainAt != Clock::time_point{};
    Clock::time_point latest =
        deadlineAfter(limits_.drainIdleMs > 0 ? limits_.drainIdleMs : kListenerLookMs);
    if (paused) latest = std::min(latest, loop.acceptsAgainAt);
    const int count = loop.waits.wait(reports, kReportsPerWait, loop.waits.nextWaitMs(latest));
    bool arrival = count <= 0;
    for (int i = 0; i < count; ++i) {
        if (reports[i] == &loop) {
            arrival = true;
        } else {
            takeOwnReport(loop, static_cast<Connection*>(reports[i]), scratch);
        }
    }
    expireOwnWaits(loop);
    if (count < 0) threads::sleepMilliseconds(kFailedWaitPauseMs);
    if (!paused) return arrival;
    return Clock::now() >= loop.acceptsAgainAt && resumeAccepting(loop);
}

// The listener out of the set: an arrival, which the loop could not take,
// would report at every wait. Its own connections go on meanwhile.
void Brellind::Core::pauseAccepting(AcceptLoop& loop, std::uint32_t ms) {
    if (ms == 0) return;
    if (!loop.waits.isOpen()) {
        threads::sleepMilliseconds(ms);
        return;
    }
    if (loop.acceptsAgainAt == Clock::time_point{}) loop.waits.dropListener(acceptWait_);
    loop.acceptsAgainAt = deadlineAfter(static_cast<int>(ms));
}

// Should the set not take the listener back, the loop goes on without a
// set, in a plain blocking accept, its waits in the waiter.
bool Brellind::Core::resumeAccepting(AcceptLoop& loop) {
    loop.acceptsAgainAt = Clock::time_point{};
    if (loop.waits.holdListener(acceptWait_, &loop)) return true;
    handOverWaits(loop);
    loop.waits.close();
    return true;
}

// What the loop does with what a report brought: a request start that is
// in waits for the loop to serve it, in the order they came in; a wait
// that cannot go on here goes on in the waiter; what has ended is closed.
void Brellind::Core::takeOwnReport(AcceptLoop& loop, Connection* reported, char* scratch) {
    using Report = WaitSet::Report;
    const Report report = loop.waits.take(*reported, scratch);
    if (report == Report::kWaiting) return;
    OwnedConnection connection(reported);  // out of the set: the loop's
    switch (report) {
        case Report::kRequestIn:
            connection->requestIn = true;
            if (loop.ready.insert(*connection, Clock::now())) {
                connection.release();  // the list's, until the loop takes it
            } else {
                serveElsewhere(std::move(connection));
            }
            return;
        case Report::kNotWatched:
            if (connection->draining) {
                handOverDrain(std::move(connection));
            } else {
                waitForRequest(std::move(connection));
            }
            return;
        case Report::kNoMemory:
            endConnection(std::move(connection));
            makeRoom();
            return;
        case Report::kWaiting:
        case Report::kClosed:
            endConnection(std::move(connection));
            return;
    }
}

Brellind::Core::OwnedConnection Brellind::Core::takeReady(AcceptLoop& loop) {
    Connection* const connection = loop.ready.earliest();
    if (connection != nullptr) loop.ready.remove(*connection);
    return OwnedConnection(connection);
}

// A request start the loop cannot serve: a thread of its own serves it, as
// one the waiter completes.
void Brellind::Core::serveElsewhere(OwnedConnection connection) {
    connection = launch(&Core::serveConnection, std::move(connection));
    if (!connection) return;
    endConnection(std::move(connection));
    makeRoom();
}

void Brellind::Core::handOff(OwnedConnection connection, const char* buffer, int held) {
    if (!keepRequestStart(*connection, buffer, held)) {
        endConnection(std::move(connection));
        makeRoom();
        return;
    }
    connection->requestIn = true;
    serveElsewhere(std::move(connection));
}

bool Brellind::Core::handlersBlock() const {
    return ticksOf(Clock::now()) < handlersBlockUntil_.load(std::memory_order_relaxed);
}

void Brellind::Core::handlerBlocked(Clock::time_point now) {
    handlersBlockUntil_.store(ticksOf(now + std::chrono::milliseconds(kHandlersBlockForMs)),
                              std::memory_order_relaxed);
}

// An intake past its moment here goes on to the waiter; a drain past its
// deadline ends.
void Brellind::Core::expireOwnWaits(AcceptLoop& loop) {
    const Clock::time_point now = Clock::now();
    while (OwnedConnection connection = loop.waits.takeDue(now)) {
        if (connection->draining) {
            endConnection(std::move(connection));
        } else {
            waitForRequest(std::move(connection));
        }
    }
}

Brellind::Core::OwnedConnection Brellind::Core::keepDrain(AcceptLoop& loop,
                                                          OwnedConnection connection,
                                                          Clock::time_point deadline) {
    const std::lock_guard<std::mutex> lock(loop.lock);
    return loop.waits.keep(std::move(connection), deadline);
}

void Brellind::Core::handOverWaits(AcceptLoop& loop) {
    while (OwnedConnection connection = takeReady(loop)) serveElsewhere(std::move(connection));
    while (OwnedConnection connection = loop.waits.takeDue(Clock::time_point::max())) {
        if (connection->draining) {
            handOverDrain(std::move(connection));
        } else {
            waitForRequest(std::move(connection));
        }
    }
}

// The waiter takes the drain, with the deadline it has; when it cannot, a
// thread of its own, else it ends now.
void Brellind::Core::handOverDrain(OwnedConnection connection) {
    if (drainPastGrace(*connection)) {
        endConnection(std::move(connection));
        return;
    }
    const Clock::time_point deadline = connection->deadline;
    connection = waiter_.keep(std::move(connection), deadline);
    if (connection) connection = launch(&Core::drainConnection, std::move(connection));
    if (connection) endConnection(std::move(connection));
}

void Brellind::Core::listLoop(AcceptLoop& loop) {
    const std::lock_guard<std::mutex> lock(loopsLock_);
    addNewest(newestLoop_, loop);
}

void Brellind::Core::unlistLoop(AcceptLoop& loop) {
    const std::lock_guard<std::mutex> lock(loopsLock_);
    unlink(newestLoop_, loop);
}

// Notified under the lock: once it is let go, the server may be gone.
void Brellind::Core::loopThreadEnded() {
    const std::lock_guard<std::mutex> lock(loopsLock_);
    --loopThreads_;
    loopThreadsEnded_.notify_all();
}

void Brellind::Core::waitForLoopThreads() {
    std::unique_lock<std::mutex> lock(loopsLock_);
    loopThreadsEnded_.wait(lock, [this] { return loopThreads_ == 0; });
}

// The waiter falls asleep only by a swap that fails once a handler has
// begun since its look at the loops, so that either it sees this handler
// or this handler finds it asleep and wakes it. Should the wake fail, the
// waiter still looks at its next deadline.
void Brellind::Core::beginServing(AcceptLoop& loop) {
    loop.servingSince.store(ticksOf(Clock::now()));
    if (watchState_.exchange(kHandlerBegun) == kWatchAsleep) waiter_.wake();
}

int Brellind::Core::watchOverLoops() {
    const Clock::time_point now = Clock::now();
    const Clock::rep blockingBefore = ticksOf(now - std::chrono::milliseconds(kBlockingHandlerMs));
    const Clock::rep stalledBefore = ticksOf(now - std::chrono::milliseconds(kStallMs));
    bool serving = false;
    bool everyLoopServes = true;
    bool everyLoopStalled = true;
    int loops = 0;
    {
        const std::lock_guard<std::mutex> lock(loopsLock_);
        for (AcceptLoop* loop = newestLoop_; loop != nullptr; loop = loop->older) {
            ++loops;
            const Clock::rep since = loop->servingSince.load();
            if (since == 0) {
                everyLoopServes = false;
                continue;
            }
            serving = true;
            // Its answer's last bytes wait for the close: a handler that
            // runs on after writing them should not hold them.
            loop->answer.push();
            // A handler this long that waits holds its loop: until handlers
            // stop blocking, the loops serve none themselves. One that runs
            // or is preempted that long (a busy machine) does not.
            if (since <= blockingBefore && threads::threadWaits(loop->thread.load())) {
                handlerBlocked(now);
            }
            if (since > stalledBefore) {
                everyLoopStalled = false;
                continue;
            }
            // Free only while the loop still serves: between handlers the
            // loop holds it.
            std::unique_lock<std::mutex> held(loop->lock, std::try_to_lock);
            if (held.owns_lock()) handOverWaits(*loop);
        }
    }
    // Every loop's handler has run long: the accepting waits on handlers
    // that block. Every loop serves, with cores to spare: more handlers may
    // run at once than there are loops.
    if (loops > 0 && everyLoopServes &&
        (everyLoopStalled || loops < cores_.load(std::memory_order_relaxed))) {
        startRelief();
    }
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
