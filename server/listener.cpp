// SPDX-License-Identifier: MIT
// The server object and its listener: start-up, start, stop, the accept loops
// and the wait for a server's connections.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "fault_injection.h"
#include "ipv4_address.h"
#include "request_intake.h"
#include "server_core.h"
#include "thread_reuse.h"

// The member functions below are Brellind's; what they use is private.
using namespace brellind::detail;

namespace brellind::detail {
namespace {

// Threads in the accept loops of one listening socket. A loop whose
// connection's request start is in already serves it itself and returns to
// accepting after, so that the connection never changes threads; while it
// serves, the others accept, and when none is left a parked or new thread
// takes its place. Linux wakes one waiting loop per connection, so idle
// loops cost next to nothing.
constexpr int kAcceptLoops = 4;

// How long an accept loop pauses when the process runs out of descriptors
// or memory, or the network is down: doubled after each failure in a row,
// reset by a success.
constexpr std::uint32_t kFirstBackoffMs = 5;
constexpr std::uint32_t kMaxBackoffMs = 1000;

// How many connections in a row may fail on their own (aborted, reset)
// before the loop pauses as above: a burst of them under load never slows
// accepting, and an error that every accept meets cannot spin the loop.
constexpr int kRetriesBeforePause = 8;

// A debug build stops a program that destroys a server still listening or
// serving; a release build stops and waits for the base class's part.
#ifdef NDEBUG
constexpr bool kEnforceTheEndingRule = false;
#else
constexpr bool kEnforceTheEndingRule = true;
#endif

constexpr char kEndingRule[] =
    "Brellind: a server was destroyed while it was still listening or serving. Every class "
    "derived from Brellind must call stop() and then waitForConnections(-1) in its own "
    "destructor: by the time the base destructor runs, the derived class is gone, and a "
    "connection still in flight would call onRequest on a half-destroyed object.\n";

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

}  // namespace
}  // namespace brellind::detail

Brellind::Brellind()
    : running(0), listenSocket(INVALID_SOCKET), bindAddress{}, core_(new Core(*this)) {
    // Once per process, however many servers it makes, from whichever thread.
    static const bool socketsStarted = (net::startup(), true);
    (void)socketsStarted;
    threads::retainThreads();
}

// Nothing of the server may be freed while one of its threads still runs,
// and the last server leaves no thread of the library behind.
Brellind::~Brellind() {
    if (kEnforceTheEndingRule && !core_->ended()) {
        std::fputs(kEndingRule, stderr);
        std::abort();
    }
    stop();
    core_->waitForConnections(-1);
    core_->endWaiter();
    threads::releaseThreads();
}

bool Brellind::onRequest(SOCKET, const char*, StringMap*) { return false; }

bool Brellind::start(std::uint16_t port, const char* address) {
    return core_->start(port, address);
}

void Brellind::stop() { core_->stop(); }

bool Brellind::waitForConnections(int timeoutMs) { return core_->waitForConnections(timeoutMs); }

std::uint16_t Brellind::boundPort() const { return net::localPort(listenSocket); }

bool Brellind::raiseOpenFileLimit() { return net::raiseOpenFileLimit(); }

bool Brellind::Core::start(std::uint16_t port, const char* address) {
    const std::lock_guard<std::mutex> lock(lifecycle_);
    if (owner_.running == 1) return false;

    // An address that does not read as one is refused rather than bound as
    // all ones (the broadcast address, which Linux lets a socket bind).
    std::uint32_t ipv4 = 0;
    if (!parseIPv4(address, &ipv4)) return false;

    const SOCKET listener = net::openTcpSocket();
    owner_.listenSocket = listener;
    if (listener == INVALID_SOCKET) return false;
    if (net::bindTo(listener, ipv4, port, &owner_.bindAddress) != 0 ||
        net::listenOn(listener) != 0 || (acceptWait_ = net::openAcceptWait(listener)) == nullptr ||
        !startWaiter()) {
        closeListener();
        return false;
    }

    limits_ = owner_.limits;
    // A handler's own blocking receive then waits no longer than the drain.
    if (limits_.drainIdleMs > 0) net::setInheritedReceiveTimeout(listener, limits_.drainIdleMs);
    // Set before the loops start, so that their first test already sees 1.
    // None can end before this lock is let go, so the count is whole first.
    owner_.running = 1;
    stopping_ = false;
    ++startsBegun_;
    loopsListening_ = 0;
    for (int loop = 0; loop < kAcceptLoops; ++loop) {
        if (threads::launchDetached(&Core::acceptLoop, this)) ++loopsListening_;
    }
    if (loopsListening_ == 0) {
        closeListener();
        owner_.running = 0;
        return false;
    }
    return true;
}

void Brellind::Core::stop() {
    std::unique_lock<std::mutex> lock(lifecycle_);
    if (acceptWait_ == nullptr) return;
    net::stopAccepting(acceptWait_);
    stopping_ = true;
    // Every thread of the loops serves a connection: none is left to end
    // the listening.
    if (loopsListening_ == 0) {
        listeningEnded();
        return;
    }
    // Counted, not tested on acceptWait_: a start right after the loops'
    // end must not keep this stop waiting for the next loops.
    const std::uint64_t ended = startsEnded_;
    listeningEnded_.wait(lock, [&] { return startsEnded_ != ended; });
}

bool Brellind::Core::waitForConnections(int timeoutMs) {
    // A handler waiting for its own connection would wait for ever.
    const Connection* const current = serving();
    const std::size_t own = current != nullptr && current->core == this ? 1 : 0;
    std::unique_lock<std::mutex> lock(connectionsLock_);
    const auto done = [&] { return connections_ <= own; };
    if (timeoutMs < 0) {
        connectionsFinished_.wait(lock, done);
        return true;
    }
    return connectionsFinished_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

bool Brellind::Core::ended() {
    const std::lock_guard<std::mutex> lock(lifecycle_);
    return acceptWait_ == nullptr && connections_ == 0;
}

void Brellind::Core::connectionStarted() { ++connections_; }

// The count's last steps, to 1 and to 0, are taken under the lock, so that a
// waiter cannot see the count reach its end and free the server before this
// thread has let go of it. Above that no wait can end, so a step costs no
// lock while many connections are open.
void Brellind::Core::connectionFinished() {
    std::size_t open = connections_.load();
    while (open > 2) {
        if (connections_.compare_exchange_weak(open, open - 1)) return;
    }
    const std::lock_guard<std::mutex> lock(connectionsLock_);
    --connections_;
    connectionsFinished_.notify_all();
}

// No handle is left behind that a later socket may come to reuse. A
// listener found gone is forgotten, not closed: its number may name
// another's socket by now.
void Brellind::Core::closeListener(bool listenerGone) {
    if (acceptWait_ != nullptr) net::closeAcceptWait(acceptWait_);
    acceptWait_ = nullptr;
    if (!listenerGone) net::closeSocket(owner_.listenSocket);
    owner_.listenSocket = INVALID_SOCKET;
}

// Each loop's last act; the last loop to end closes the listener, unless
// one of them found it gone.
void Brellind::Core::endListening(bool listenerGone) {
    const std::lock_guard<std::mutex> lock(lifecycle_);
    listenerGone_ = listenerGone_ || listenerGone;
    if (--loopsListening_ > 0) return;
    listeningEnded();
}

// Under lifecycle_, once no thread is left in the loops. Closed before
// running drops to 0, so that a new start cannot have put its own socket
// into listenSocket yet; the port is then free again.
void Brellind::Core::listeningEnded() {
    closeListener(listenerGone_);
    listenerGone_ = false;
    stopping_ = false;
    owner_.running = 0;
    ++startsEnded_;
    listeningEnded_.notify_all();
}

// A loop about to serve leaves the loops. The last one ends the listening
// when the loops are to end; otherwise a thread takes its place. When none
// can be had, no thread accepts until one rejoins (stop then ends the
// listening itself): the connection is served all the same.
void Brellind::Core::leaveAccepting() {
    const std::lock_guard<std::mutex> lock(lifecycle_);
    if (--loopsListening_ > 0) return;
    if (stopping_ || listenerGone_) {
        listeningEnded();
        return;
    }
    ++loopsListening_;
    if (!threads::launchDetached(&Core::acceptLoop, this)) --loopsListening_;
}

// Back from serving: the thread accepts again while its start listens and
// the loops are not full; otherwise it is done.
bool Brellind::Core::rejoinAccepting(std::uint64_t start) {
    const std::lock_guard<std::mutex> lock(lifecycle_);
    if (start != startsBegun_ || acceptWait_ == nullptr || stopping_ || listenerGone_ ||
        loopsListening_ >= kAcceptLoops) {
        return false;
    }
    ++loopsListening_;
    return true;
}

std::uint32_t Brellind::Core::acceptLoop(void* argument) {
    Core& core = *static_cast<Core*>(argument);
    // Opened by start before it launched this thread, and closed only once
    // no thread is left in the loops, which this one is until it ends. Both
    // were written before this thread was launched.
    net::AcceptWait* const wait = core.acceptWait_;
    const std::uint64_t start = core.startsBegun_;
    Backoff backoff;
    FirstBytesWait firstBytesWait;
    bool listenerGone = false;
    while (core.owner_.running == 1) {
        net::AcceptFailure failure = net::AcceptFailure::kNone;
        const SOCKET socket = net::acceptConnection(wait, &failure);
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
            } else {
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
        char buffer[kRequestBuffer];
        const int held = core.takeFirstBytes(connection, buffer, firstBytesWait);
        if (held < 0) continue;  // the waiter, a thread or the close has it
        core.leaveAccepting();
        const bool rejoined = core.serve(connection, buffer, held, start);
        // A handler may have left its mark on the thread (a signal mask).
        threads::resetThreadState();
        if (!rejoined) return 0;
    }
    core.endListening(listenerGone);
    return 0;
}

// A record for an accepted socket; null, with the socket closed, when none
// could be had.
Brellind::Core::Connection* Brellind::Core::admit(SOCKET socket) {
    int injectedError = 0;
    auto* connection = faults::fails(faults::Call::kConnectionRecord, &injectedError)
                           ? nullptr
                           : new (std::nothrow) Connection(this, socket, limits_);
    if (connection == nullptr) {
        net::closeSocket(socket);
        return nullptr;
    }
    connectionStarted();
    return connection;
}
