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

// The most connections the waiter accepts in one look while no thread can
// be had for an accept loop.
constexpr int kMostAcceptedForTheLoops = 64;

// The most connections a stop takes from the queue: more than any backlog
// holds, and few enough that clients arriving as fast as it takes them
// hold it a moment only.
constexpr int kMostAcceptedAtStop = 1 << 16;

// How long a stop waits for the handshakes under way to complete, once no
// new one begins: a round trip on loopback or a LAN, with room for a busy
// machine's deferred network work.
constexpr std::uint32_t kHandshakesSettleMs = 5;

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
    core_->waitForLoopThreads();
    core_->endWaiter();
    threads::releaseThreads();
}

bool Brellind::onRequest(SOCKET, const char*, StringMap*) { return false; }

// The reason is set last, once the lock is let go and the socket closed:
// their calls may overwrite the last error.
bool Brellind::start(std::uint16_t port, const char* address) {
    const int error = core_->start(port, address);
    if (error != 0) net::setLastError(error);
    return error == 0;
}

void Brellind::stop() { core_->stop(); }

void Brellind::setStopGraceMs(int milliseconds) { core_->setStopGraceMs(milliseconds); }

bool Brellind::waitForConnections(int timeoutMs) { return core_->waitForConnections(timeoutMs); }

std::uint16_t Brellind::boundPort() const { return net::localPort(listenSocket); }

bool Brellind::raiseOpenFileLimit() { return net::raiseOpenFileLimit(); }

int Brellind::Core::start(std::uint16_t port, const char* address) {
    const std::lock_guard<std::mutex> lock(lifecycle_);
    if (owner_.running == 1) return net::errorNumber(net::OwnError::kAlreadyRunning);

    // An address that does not read as one is refused rather than bound as
    // all ones (the broadcast address, which Linux lets a socket bind).
    std::uint32_t ipv4 = 0;
    if (!parseIPv4(address, &ipv4)) return net::errorNumber(net::OwnError::kBadAddress);

    const SOCKET listener = net::openTcpSocket();
    owner_.listenSocket = listener;
    if (listener == INVALID_SOCKET) return net::lastError();
    // Before the server's own threads start: a program with none yet grows
    // its table without a wait.
    net::reserveDescriptors(listener);
    // A handler's own blocking receive then waits no longer than the drain.
    // Set before the listen: Linux copies it into a connection when its
    // handshake completes, which may come before the first accept.
    const TimeLimits limits = owner_.limits;
    if (limits.drainIdleMs > 0) net::setInheritedReceiveTimeout(listener, limits.drainIdleMs);
    if (net::bindTo(listener, ipv4, port, &owner_.bindAddress) != 0 ||
        net::listenOn(listener) != 0 || (acceptWait_ = net::openAcceptWait(listener)) == nullptr ||
        !startWaiter()) {
        return abandonStart(net::lastError());
    }

    limits_ = limits;
    // Set before the loops start, so that their first test already sees 1.
    // None can end before this lock is let go, so the count is whole first.
    owner_.running = 1;
    stopping_ = false;
    ++startsBegun_;
    loopsListening_ = 0;
    cores_ = threads::coresAvailable();
    acceptLoops_ = std::min(cores_.load(), kMostAcceptLoops);
    int loopError = 0;
    for (int loop = 0; loop < acceptLoops_; ++loop) {
        if (launchLoop()) {
            ++loopsListening_;
        } else {
            loopError = net::lastError();
        }
    }
    if (loopsListening_ == 0) {
        const int error = abandonStart(loopError);
        owner_.running = 0;
        return error;
    }
    return 0;
}

// A start that failed after its socket was made: nothing is left open.
// The reason is the failed call's, or a shortage where it gave none.
int Brellind::Core::abandonStart(int error) {
    closeListener();
    return error != 0 ? error : net::errorNumber(net::OwnError::kNoResources);
}

void Brellind::Core::stop() {
    std::unique_lock<std::mutex> lock(lifecycle_);
    if (acceptWait_ == nullptr) return;
    // The handshakes under way when the stop came complete within their
    // client's round trip; those slower than the wait are lost. A listener
    // with none queued is, all but surely, between connections: a stop
    // there costs no wait.
    if (net::holdBackNewConnections(acceptWait_) && acceptQueuedAtStop() > 0) {
        threads::sleepMilliseconds(kHandshakesSettleMs);
    }
    acceptQueuedAtStop();
    net::stopAccepting(acceptWait_);
    stopping_ = true;
    beginStopGrace(startsBegun_);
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
    // Where the listener took connections until now (Windows), they too
    // are served rather than reset by the close.
    if (stopping_ && !listenerGone_) {
        for (int taken = 0; taken < kMostAcceptedAtStop; ++taken) {
            const SOCKET socket = net::acceptLeftOver(acceptWait_);
            if (socket == INVALID_SOCKET || !takeQueued(socket, startsBegun_)) break;
        }
    }
    closeListener(listenerGone_);
    listenerGone_ = false;
    stopping_ = false;
    owner_.running = 0;
    ++startsEnded_;
    listeningEnded_.notify_all();
}

// A loop about to serve leaves the loops; the last one ends the listening
// when the loops are to end. No thread takes its place at once: the loop
// is back within moments, and a thread woken for each such moment would
// cost more than the wait. Should every loop's handler run long, the
// waiter starts one more (startRelief).
void Brellind::Core::leaveAccepting() {
    const std::lock_guard<std::mutex> lock(lifecycle_);
    if (--loopsListening_ > 0) return;
    if (stopping_ || listenerGone_) listeningEnded();
}

// Back from serving: the thread accepts again while its start listens and
// the loops are not full; otherwise it is done.
bool Brellind::Core::rejoinAccepting(std::uint64_t start) {
    const std::lock_guard<std::mutex> lock(lifecycle_);
    if (start != startsBegun_ || acceptWait_ == nullptr || stopping_ || listenerGone_ ||
        loopsListening_ >= acceptLoops_) {
        return false;
    }
    ++loopsListening_;
    return true;
}

// Every loop serves a handler that has run long: one more thread accepts
// meanwhile. It ends when a loop that was stuck comes back and finds the
// loops full. When none can be had, the waiter accepts in its place, and
// tries again at its next look.
void Brellind::Core::startRelief() {
    const std::lock_guard<std::mutex> lock(lifecycle_);
    if (owner_.running != 1 || acceptWait_ == nullptr || stopping_ || listenerGone_ ||
        loopsListening_ > 0) {
        return;
    }
    ++loopsListening_;
    if (launchLoop()) return;
    --loopsListening_;
    acceptForTheLoops();
}

// The listener stays open while this lock is held. A failure other than
// an empty queue is left to the loops, which tell them apart, once they are
// back.
void Brellind::Core::acceptForTheLoops() {
    for (int accepted = 0; accepted < kMostAcceptedForTheLoops; ++accepted) {
        net::AcceptFailure failure = net::AcceptFailure::kNone;
        const SOCKET socket = net::acceptWaiting(acceptWait_, &failure);
        if (socket == INVALID_SOCKET) {
            if (failure == net::AcceptFailure::kExhausted) makeRoom();
            return;
        }
        if (!takeQueued(socket, startsBegun_)) return;
    }
}

// What the system has accepted and queued on the listener would be reset
// when the listener is shut down or closed, though each client's connect
// has succeeded: it is taken first. Short of descriptors or memory, what is
// still queued then is lost. Bounded, so that clients that keep arriving
// cannot hold the stop.
int Brellind::Core::acceptQueuedAtStop() {
    int accepted = 0;
    for (; accepted < kMostAcceptedAtStop; ++accepted) {
        net::AcceptFailure failure = net::AcceptFailure::kNone;
        const SOCKET socket = net::acceptWaiting(acceptWait_, &failure);
        if (socket == INVALID_SOCKET) {
            // One connection's own failure leaves the rest of the queue.
            if (failure == net::AcceptFailure::kRetryNow) continue;
            if (failure == net::AcceptFailure::kExhausted) makeRoom();
            break;
        }
        if (!takeQueued(socket, startsBegun_)) break;
    }
    return accepted;
}

bool Brellind::Core::takeQueued(SOCKET socket, std::uint64_t start) {
    OwnedConnection connection = admit(socket, start);
    if (!connection) {
        makeRoom();
        return false;
    }
    waitForRequest(std::move(connection));
    return true;
}

// A record for an accepted socket; null, with the socket closed, when none
// could be had.
Brellind::Core::OwnedConnection Brellind::Core::admit(SOCKET socket, std::uint64_t start) {
    int injectedError = 0;
    auto* connection = faults::fails(faults::Call::kConnectionRecord, &injectedError)
                           ? nullptr
                           : new (std::nothrow) Connection(this, socket, start, limits_);
    if (connection == nullptr) {
        net::closeSocket(socket);
        return nullptr;
    }
    connectionStarted();
    return OwnedConnection(connection);
}
