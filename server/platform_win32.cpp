// SPDX-License-Identifier: MIT
// Windows Sockets 2 and Windows threads behind platform.h.
//
// Connection sockets do not block: a blocking send on Windows waits until
// the whole buffer has gone, which no time limit could bound. Every wait is
// a WSAPoll with a deadline instead, as on POSIX.
// Before windows.h, which would otherwise bring in the older winsock.h.
#include <winsock2.h>

#include <windows.h>

#include "deadline.h"
#include "fault_injection.h"
#include "platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

namespace brellind::detail {

namespace {

// The platform maximum: a short accept queue overflows under a burst of
// connects, and each overflow costs the client a retransmission (1 s+).
constexpr int kListenBacklog = SOMAXCONN;

// A connection thread holds a 2 KiB buffer and a small map; reserving
// 256 KiB leaves room for a handler's own needs while thousands of threads
// fit in a 32-bit address space. A 64-bit one sets no such bound: there
// threads are bounded by memory and commit. Only the pages used are
// committed.
constexpr SIZE_T kThreadStackBytes = SIZE_T{256} * 1024;

// The longest wait for a connection. An arrival or a wake ends it at once;
// what it is for is a listening socket closed or replaced behind the loops'
// back, which shows only in accept or in the check that the socket is still
// ours, so the loop looks at it again after this long. Test builds wait
// 60 s, so that an arrival the wait missed shows as a hang, not as a delay.
#ifdef BRELLIND_FAULT_INJECTION
constexpr int kListenerCheckMs = 60000;
#else
constexpr int kListenerCheckMs = 1000;
#endif

// The one record that WSAStartup fills; nothing reads it.
WSADATA socketLibrary;

// Waits until the socket is ready for `events` or the deadline passes:
// above 0 then, 0 after the time-out, below 0 when it cannot be waited on.
// Readiness includes errors and hang-ups, which the next call then reports.
int pollUntil(SOCKET socket, SHORT events, Clock::time_point deadline) {
    for (;;) {
        WSAPOLLFD entry{};
        entry.fd = socket;
        entry.events = events;
        const int ready = ::WSAPoll(&entry, 1, millisecondsUntil(deadline));
        if (ready >= 0 || ::WSAGetLastError() != WSAEINTR) return ready;
    }
}

bool waitUntilReady(SOCKET socket, SHORT events, Clock::time_point deadline) {
    return pollUntil(socket, events, deadline) > 0;
}

// What a recv took, as receiveNow reports it, on a socket that cannot block
// here: one that does not block, or one a poll has just found ready.
int takeWithoutWaiting(SOCKET socket, char* buffer, int length) {
    for (;;) {
        const int got = ::recv(socket, buffer, length, 0);
        if (got >= 0) return got;
        const int error = ::WSAGetLastError();
        if (error != WSAEINTR) {
            return error == WSAEWOULDBLOCK ? net::kNothingYet : net::kReceiveFailed;
        }
    }
}

// Takes what a poll said has come: then even a blocking recv returns at
// once. A readiness that brought nothing would only come back at once:
// rather than spin on it, the receive fails.
int receiveReady(SOCKET socket, char* buffer, int length) {
    const int got = takeWithoutWaiting(socket, buffer, length);
    return got != net::kNothingYet ? got : net::kReceiveFailed;
}

// Reports an injected failure the way the call itself would: as the last
// socket error.
bool injected(faults::Call call) {
    int error = 0;
    if (!faults::fails(call, &error)) return false;
    ::WSASetLastError(error);
    return true;
}

DWORD WINAPI runThread(LPVOID slot) {
    threads::runSlot(static_cast<threads::ThreadSlot*>(slot));
    return 0;
}

}  // namespace

namespace net {

int lastError() { return ::WSAGetLastError(); }

void setLastError(int error) { ::WSASetLastError(error); }

int errorNumber(OwnError error) {
    switch (error) {
        case OwnError::kAlreadyRunning:
            return WSAEALREADY;
        case OwnError::kBadAddress:
            return WSAEINVAL;
        case OwnError::kNoResources:
            break;
    }
    return WSA_NOT_ENOUGH_MEMORY;
}

void startup() { ::WSAStartup(MAKEWORD(2, 2), &socketLibrary); }

// Windows sets no limit of open sockets per process.
bool raiseOpenFileLimit() { return true; }

SOCKET openTcpSocket() {
    if (injected(faults::Call::kOpenSocket)) return INVALID_SOCKET;
    return ::socket(AF_INET, SOCK_STREAM, 0);
}

// Windows keeps no table of sockets that a burst of them must wait to grow.
void reserveDescriptors(SOCKET) {}

int bindTo(SOCKET listener, std::uint32_t address, std::uint16_t port,
           brellind::SocketAddressV4* bound) {
    // SO_REUSEADDR on Windows would let another program bind this port and
    // take its connections. Exclusive use keeps them out instead; a restart
    // over connections in TIME_WAIT binds without any option.
    const BOOL on = TRUE;
    ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on);

    sockaddr_in native{};
    native.sin_family = AF_INET;
    native.sin_port = ::htons(port);
    native.sin_addr.s_addr = address;
    static_assert(sizeof native == sizeof *bound, "SocketAddressV4 is laid out as sockaddr_in");
    std::memcpy(bound, &native, sizeof native);
    if (injected(faults::Call::kBind)) return -1;
    return ::bind(listener, reinterpret_cast<const sockaddr*>(&native), sizeof native) == 0 ? 0
                                                                                            : -1;
}

int listenOn(SOCKET listener) {
    if (injected(faults::Call::kListen)) return -1;
    return ::listen(listener, kListenBacklog) == 0 ? 0 : -1;
}

std::uint16_t localPort(SOCKET socket) {
    sockaddr_in native{};
    int length = sizeof native;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&native), &length) != 0) return 0;
    return ::ntohs(native.sin_port);
}

}  // namespace net

// The loops wait in WSAPoll, which reports a listening socket readable for
// as long as a connection waits in its queue: every waiting loop wakes, one
// takes the connection, the others find none (WSAEWOULDBLOCK) and wait
// again. No arrival can be missed, as it could with the event of
// WSAEventSelect, which the loops shared: it told of an arrival once, to
// whichever loop reset it. The listener is made non-blocking for that.
//
// The stop and the end of a listener found gone wake every loop through a
// socket of the wait's own, polled beside the listener: a UDP socket
// connected to itself, on loopback and for its sole use, to which a waker
// sends a datagram that no loop reads, so that it stays readable for all.
// Neither touches the listener: its handle stays valid, and stays ours, as
// long as any loop may name it, since its owner closes it only after the
// last loop has left acceptConnection for good (a closesocket to wake
// blocked accepts would free the number under a loop about to call accept
// on it, and the next socket made could be a stranger's under the number).
struct net::AcceptWait {
    SOCKET listener;
    sockaddr_in bound;  // the listener's address, as start bound it
    SOCKET wake;
    std::atomic<bool> stopped{false};
    std::atomic<bool> gone{false};  // a loop found the listener not ours any more
};

namespace {

// The wake socket: UDP, bound to a free loopback port that no other socket
// may share, and connected to that same address, so that it takes
// datagrams from itself alone.
SOCKET openWakeSocket() {
    const SOCKET wake = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (wake == INVALID_SOCKET) return wake;
    const BOOL on = TRUE;
    u_long nonBlocking = 1;
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int length = sizeof self;
    if (::setsockopt(wake, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof on) == 0 &&
        ::bind(wake, reinterpret_cast<const sockaddr*>(&self), sizeof self) == 0 &&
        ::getsockname(wake, reinterpret_cast<sockaddr*>(&self), &length) == 0 &&
        ::connect(wake, reinterpret_cast<const sockaddr*>(&self), sizeof self) == 0 &&
        ::ioctlsocket(wake, FIONBIO, &nonBlocking) == 0) {
        return wake;
    }
    const net::KeptError reason;
    ::closesocket(wake);
    return INVALID_SOCKET;
}

// Wakes every loop, now and at each later wait, until the wait is closed.
void wakeEveryLoop(net::AcceptWait* wait) {
    const char signal = 1;
    ::send(wait->wake, &signal, 1, 0);
}

// The listener as start left it: still listening, at the address it bound.
// A socket that another has made under the number of ours, closed from
// outside, fails here.
bool listenerStillOurs(const net::AcceptWait* wait) {
    BOOL listening = FALSE;
    int length = sizeof listening;
    if (injected(faults::Call::kListenerCheck) ||
        ::getsockopt(wait->listener, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening),
                     &length) != 0 ||
        !listening) {
        return false;
    }
    sockaddr_in now{};
    length = sizeof now;
    return ::getsockname(wait->listener, reinterpret_cast<sockaddr*>(&now), &length) == 0 &&
           length == sizeof now && now.sin_family == wait->bound.sin_family &&
           now.sin_port == wait->bound.sin_port &&
           now.sin_addr.s_addr == wait->bound.sin_addr.s_addr;
}

net::AcceptFailure classifyAcceptError(const net::AcceptWait* wait, int error) {
    switch (error) {
        case WSAENOTSOCK:
        case WSAEOPNOTSUPP:
        case WSAEFAULT:
        case WSANOTINITIALISED:
            return net::AcceptFailure::kListenerGone;
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAECONNREFUSED:  // refused by a conditional accept
        case WSAEINTR:
        case WSAEINPROGRESS:
            return net::AcceptFailure::kRetryNow;
        case WSAENETDOWN:  // the network subsystem has failed
            return net::AcceptFailure::kNetworkDown;
        // Not listening, says Windows. Wine says it too when its server has
        // no descriptor left for the new connection: exhaustion, as long as
        // the socket still listens where start bound it. Anything else is a
        // socket that is not ours, made under the number of ours after a
        // close from outside.
        case WSAEINVAL:
            return listenerStillOurs(wait) ? net::AcceptFailure::kExhausted
                                           : net::AcceptFailure::kListenerGone;
        default:
            // WSAEMFILE, WSAENOBUFS, and anything unforeseen: a paused retry
            // never ends the server and never spins.
            return net::AcceptFailure::kExhausted;
    }
}

// A listener found gone: every loop ends, and none names the number again.
void endForEveryLoop(net::AcceptWait* wait) {
    wait->gone = true;
    wakeEveryLoop(wait);
}

// Only a waker sends to the wake socket, after it has set its flag. A
// datagram without one is read, so that it cannot keep the loops spinning;
// and a wake read meanwhile by mistake is sent again.
void takeStrayDatagram(net::AcceptWait* wait) {
    if (wait->stopped || wait->gone) return;
    char signal = 0;
    ::recv(wait->wake, &signal, 1, 0);
    if (wait->stopped || wait->gone) wakeEveryLoop(wait);
}

// How a wait for a connection ended.
enum class Waited { kReady, kTimedOut, kFailed };

// Waits until a connection is queued, a loop is woken, or
// kListenerCheckMs pass.
Waited waitForArrival(net::AcceptWait* wait) {
    WSAPOLLFD entries[2]{};
    entries[0].fd = wait->listener;
    entries[0].events = POLLRDNORM;
    entries[1].fd = wait->wake;
    entries[1].events = POLLRDNORM;
    const int ready = ::WSAPoll(entries, 2, kListenerCheckMs);
    if (ready == 0) return Waited::kTimedOut;
    if (ready < 0) return ::WSAGetLastError() == WSAEINTR ? Waited::kReady : Waited::kFailed;
    if (entries[1].revents != 0) takeStrayDatagram(wait);
    return Waited::kReady;
}

}  // namespace

namespace net {

AcceptWait* openAcceptWait(SOCKET listener) {
    if (injected(faults::Call::kOpenAcceptWait)) return nullptr;
    sockaddr_in bound{};
    int length = sizeof bound;
    u_long nonBlocking = 1;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        ::ioctlsocket(listener, FIONBIO, &nonBlocking) != 0) {
        return nullptr;
    }
    const SOCKET wake = openWakeSocket();
    if (wake == INVALID_SOCKET) return nullptr;
    auto* wait = new (std::nothrow) AcceptWait{listener, bound, wake};
    if (wait == nullptr) {
        ::closesocket(wake);
        ::WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
    }
    return wait;
}

void stopAccepting(AcceptWait* wait) {
    wait->stopped = true;
    wakeEveryLoop(wait);
}

// Winsock has no filter of its own on a listener's handshakes.
bool holdBackNewConnections(AcceptWait*) { return false; }

void closeAcceptWait(AcceptWait* wait) {
    ::closesocket(wait->wake);
    delete wait;
}

namespace {

// One accept from the queue, never waiting, whether or not the accepting
// has stopped.
SOCKET acceptQueued(AcceptWait* wait, AcceptFailure* failure) {
    const SOCKET socket = injected(faults::Call::kAccept)
                              ? INVALID_SOCKET
                              : ::accept(wait->listener, nullptr, nullptr);
    if (socket != INVALID_SOCKET) {
        // An accepted socket takes the listener's mode; it must not block
        // whatever the platform passes on, or no limit could bound its
        // sends.
        u_long nonBlocking = 1;
        if (::ioctlsocket(socket, FIONBIO, &nonBlocking) == 0) {
            *failure = AcceptFailure::kNone;
            return socket;
        }
        ::closesocket(socket);
        *failure = AcceptFailure::kRetryNow;
        return INVALID_SOCKET;
    }
    const int error = ::WSAGetLastError();
    *failure =
        error == WSAEWOULDBLOCK ? AcceptFailure::kNoneWaiting : classifyAcceptError(wait, error);
    if (*failure == AcceptFailure::kListenerGone) endForEveryLoop(wait);
    return INVALID_SOCKET;
}

}  // namespace

SOCKET acceptWaiting(AcceptWait* wait, AcceptFailure* failure) {
    // Tested before every accept, so that a stream of connections cannot
    // keep the loop from seeing the stop. Gone comes first: a listener
    // found gone must be left alone even after a stop.
    if (wait->gone || wait->stopped) {
        *failure = wait->gone ? AcceptFailure::kListenerGone : AcceptFailure::kStopped;
        return INVALID_SOCKET;
    }
    return acceptQueued(wait, failure);
}

SOCKET acceptLeftOver(AcceptWait* wait) {
    AcceptFailure failure = AcceptFailure::kNone;
    return wait->gone ? INVALID_SOCKET : acceptQueued(wait, &failure);
}

SOCKET acceptConnection(AcceptWait* wait, AcceptFailure* failure) {
    bool waitFailed = false;
    for (;;) {
        const SOCKET socket = acceptWaiting(wait, failure);
        if (*failure != AcceptFailure::kNoneWaiting) return socket;
        if (waitFailed) {
            // The wait fails, and there is nothing to take: pause rather
            // than spin.
            *failure = AcceptFailure::kExhausted;
            return INVALID_SOCKET;
        }
        // Another loop may have taken the connection that woke this one:
        // then it simply waits again.
        const Waited waited = waitForArrival(wait);
        waitFailed = waited == Waited::kFailed;
        if (waited != Waited::kTimedOut || listenerStillOurs(wait)) continue;
        *failure = AcceptFailure::kListenerGone;
        endForEveryLoop(wait);
        return INVALID_SOCKET;
    }
}

// Connection sockets do not block here (see the top), so no receive
// timeout could bound a receive of theirs; their waits poll instead.
void setInheritedReceiveTimeout(SOCKET, int) {}

// The socket is as acceptConnection left it, not blocking: a look at it
// never waits.
int receive(SOCKET socket, char* buffer, int length, int timeoutMs, int stepMs) {
    if (injected(faults::Call::kReceive)) return -1;
    const auto deadline = deadlineAfter(timeoutMs);
    for (;;) {
        const int got = takeWithoutWaiting(socket, buffer, length);
        if (got != kNothingYet) return got;
        if (Clock::now() >= deadline) return -1;
        // A hang-up from another thread does not end a WSAPoll: the recv
        // after each step is where a cut connection sees it.
        const auto stepEnd = stepMs > 0 ? std::min(deadline, deadlineAfter(stepMs)) : deadline;
        const int ready = pollUntil(socket, POLLRDNORM, stepEnd);
        if (ready < 0) return -1;
        if (ready > 0) return receiveReady(socket, buffer, length);
    }
}

// A handler may have made the socket blocking, and a recv before the poll
// would then wait for as long as the client likes.
int receiveAfterHandler(SOCKET socket, char* buffer, int length, int timeoutMs) {
    if (injected(faults::Call::kReceive)) return -1;
    if (pollUntil(socket, POLLRDNORM, deadlineAfter(timeoutMs)) <= 0) return -1;
    return receiveReady(socket, buffer, length);
}

// Winsock has no way to hold the last bytes for the close: every send goes
// at once.
long long sendSome(SOCKET socket, const Piece* pieces, int count, SendEnd) {
    if (injected(faults::Call::kSend)) return -1;
    WSABUF buffers[kMaxPiecesPerSend];
    int used = 0;
    while (used < std::min(count, kMaxPiecesPerSend)) {
        const Piece& piece = pieces[used];
        const std::size_t taken = std::min<std::size_t>(piece.length, ULONG_MAX);
        buffers[used].buf = const_cast<CHAR*>(piece.bytes);
        buffers[used].len = static_cast<ULONG>(taken);
        ++used;
        // A piece longer than a ULONG (32 bits on both Windows, while
        // size_t is 64 on 64-bit) goes in part, and nothing after it.
        if (taken < piece.length) break;
    }
    for (;;) {
        DWORD sent = 0;
        if (::WSASend(socket, buffers, static_cast<DWORD>(used), &sent, 0, nullptr, nullptr) == 0) {
            return sent > 0 ? static_cast<long long>(sent) : -1;
        }
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR) continue;
        return error == WSAEWOULDBLOCK ? 0 : -1;
    }
}

bool waitUntilWritable(SOCKET socket, int timeoutMs) {
    return waitUntilReady(socket, POLLWRNORM, deadlineAfter(timeoutMs));
}

void pushHeld(SOCKET) {}

void shutdownSend(SOCKET socket) { ::shutdown(socket, SD_SEND); }

// The receive sees it at the end of its current step (see receive).
void hangUp(SOCKET socket) { ::shutdown(socket, SD_BOTH); }

void closeSocket(SOCKET socket) { ::closesocket(socket); }

void abortSocket(SOCKET socket) {
    linger now{};
    now.l_onoff = 1;
    now.l_linger = 0;
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now), sizeof now);
    ::closesocket(socket);
}

// A handler may have made the socket blocking: the recv comes only once a
// poll that does not wait has found something there.
int receiveNow(SOCKET socket, char* buffer, int length) {
    if (injected(faults::Call::kReceive)) return kReceiveFailed;
    const int ready = pollUntil(socket, POLLRDNORM, Clock::now());
    if (ready < 0) return kReceiveFailed;
    if (ready == 0) return kNothingYet;
    return takeWithoutWaiting(socket, buffer, length);
}

}  // namespace net

// The sockets watched, polled together with WSAPoll (the events of
// WSAEventSelect stop at 64 per wait), and a wake socket polled first, as
// the accept wait has. Each report takes its socket out of the list, so
// that a socket closed while a copy of it stays open can never report
// again.
//
// A WSAPoll in progress sees only the array it was given: a watch from
// another thread wakes it, and the wait polls again with the socket in it,
// ending with 0 only if wakePoller asked for that as well. Between the copy
// into the array and the end of the poll, the list only grows at its end,
// or has entries marked withdrawn, so that its first entries still match
// the array one for one when the reports are taken.
struct net::Poller {
    struct Watched {
        SOCKET socket;
        void* key;
        std::uint64_t ticket;    // this watch's own, so that its withdrawal finds it
        bool withdrawn = false;  // its wake failed during a poll: never report it
    };

    SOCKET wake = INVALID_SOCKET;
    std::atomic<bool> wakeAsked{false};  // by wakePoller, not by a watch
    std::mutex lock;
    // Under the lock.
    std::vector<Watched> watched;
    std::uint64_t lastTicket = 0;
    bool polling = false;  // a poll is on, with the array as it was copied
    // The waiting thread's alone; its storage is kept from wait to wait.
    std::vector<WSAPOLLFD> polled;
    // The accept wait whose listener and wake socket the poller holds for
    // good, polled after its own wake socket, and the key they report.
    net::AcceptWait* accepting = nullptr;
    void* acceptingKey = nullptr;
};

namespace {

// Datagrams of wakes taken at most in one wait; any left over end the next
// wait at once, which takes more of them.
constexpr int kMostWakesDrained = 64;

// Watch or rewatch: an entry at the end of the list, or false when there is
// no memory for one.
bool addWatched(net::Poller* poller, SOCKET socket, void* key, std::uint64_t* ticket,
                bool* polling) {
    const std::lock_guard<std::mutex> hold(poller->lock);
    try {
        poller->watched.push_back({socket, key, poller->lastTicket + 1});
    } catch (const std::bad_alloc&) {
        return false;
    }
    *ticket = ++poller->lastTicket;
    *polling = poller->polling;
    return true;
}

// A watch whose wake could not be sent, out of the list again. False when
// the entry has gone already: a wait has reported the socket, which is the
// waiting thread's from then on.
bool withdraw(net::Poller* poller, std::uint64_t ticket) {
    const std::lock_guard<std::mutex> hold(poller->lock);
    std::vector<net::Poller::Watched>& watched = poller->watched;
    const auto entry =
        std::find_if(watched.rbegin(), watched.rend(),
                     [ticket](const net::Poller::Watched& each) { return each.ticket == ticket; });
    if (entry == watched.rend()) return false;
    if (poller->polling) {
        // The array may hold it: the wait drops it when it takes its reports.
        entry->withdrawn = true;
    } else {
        watched.erase(std::next(entry).base());
    }
    return true;
}

// One datagram is enough: the socket stays readable until a wait drains it.
// A full buffer means that a wake is pending already.
bool sendWake(const net::Poller* poller) {
    const char signal = 1;
    return ::send(poller->wake, &signal, 1, 0) == 1 || ::WSAGetLastError() == WSAEWOULDBLOCK;
}

void drainWakes(const net::Poller* poller) {
    char signal = 0;
    for (int drained = 0; drained < kMostWakesDrained; ++drained) {
        if (::recv(poller->wake, &signal, 1, 0) <= 0) return;
    }
}

// Copies the list into the array, behind the wake socket, and marks the
// poll as on; false when the array cannot grow.
// The entries in front of the watched sockets: the poller's wake socket,
// then the accept wait's listener and wake socket, if it holds them.
std::size_t fixedEntries(const net::Poller* poller) { return poller->accepting != nullptr ? 3 : 1; }

bool preparePoll(net::Poller* poller) {
    const std::lock_guard<std::mutex> hold(poller->lock);
    const std::size_t fixed = fixedEntries(poller);
    try {
        poller->polled.resize(poller->watched.size() + fixed);
    } catch (const std::bad_alloc&) {
        return false;
    }
    poller->polled[0] = WSAPOLLFD{poller->wake, POLLRDNORM, 0};
    if (poller->accepting != nullptr) {
        poller->polled[1] = WSAPOLLFD{poller->accepting->listener, POLLRDNORM, 0};
        poller->polled[2] = WSAPOLLFD{poller->accepting->wake, POLLRDNORM, 0};
    }
    for (std::size_t i = 0; i < poller->watched.size(); ++i) {
        poller->polled[i + fixed] = WSAPOLLFD{poller->watched[i].socket, POLLRDNORM, 0};
    }
    poller->polling = true;
    return true;
}

// Ends the poll: takes up to `capacity` reported sockets out of the list,
// with any entry withdrawn meanwhile, and stores the reported keys. Any
// result counts as a report (POLLHUP, POLLERR and POLLNVAL come unasked),
// since the receive after it tells which it was. Reports beyond the
// capacity stay watched, for the next wait. The listener stays in for
// good: it reports again for as long as a connection is queued.
int takeReports(net::Poller* poller, bool reported, void** keys, int capacity) {
    const std::lock_guard<std::mutex> hold(poller->lock);
    poller->polling = false;
    std::vector<net::Poller::Watched>& watched = poller->watched;
    const std::size_t fixed = fixedEntries(poller);
    const std::size_t inArray = poller->polled.size() - fixed;
    int taken = 0;
    if (reported && poller->accepting != nullptr &&
        (poller->polled[1].revents != 0 || poller->polled[2].revents != 0)) {
        keys[taken++] = poller->acceptingKey;
    }
    auto kept = watched.begin();
    for (std::size_t i = 0; i < watched.size(); ++i) {
        const net::Poller::Watched& entry = watched[i];
        if (entry.withdrawn) continue;
        if (reported && i < inArray && poller->polled[i + fixed].revents != 0 && taken < capacity) {
            keys[taken++] = entry.key;
            continue;
        }
        *kept++ = entry;
    }
    watched.erase(kept, watched.end());
    return taken;
}

}  // namespace

namespace net {

// The wake socket is the accept wait's kind: no event object, so no bound
// of 64 on the set.
// Every set has its wake-up: a watch from another thread during a poll
// needs it, and Windows sets no limit of descriptors to save it for.
Poller* openPoller(Wakeable) {
    if (injected(faults::Call::kOpenPoller)) return nullptr;
    auto* poller = new (std::nothrow) Poller;
    if (poller == nullptr) {
        ::WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    poller->wake = openWakeSocket();
    if (poller->wake == INVALID_SOCKET) {
        const KeptError reason;
        delete poller;
        return nullptr;
    }
    return poller;
}

void closePoller(Poller* poller) {
    ::closesocket(poller->wake);
    delete poller;
}

// A poll in progress would never see the new entry: it is woken, and
// rebuilds its array; between polls the next array takes it in, and no
// wake is needed. When the wake cannot be sent, the socket is taken out
// again, unless the wait has already reported it.
bool watch(Poller* poller, SOCKET socket, void* key) {
    if (injected(faults::Call::kWatch)) return false;
    std::uint64_t ticket = 0;
    bool polling = false;
    if (!addWatched(poller, socket, key, &ticket, &polling)) return false;
    if (!polling || sendWake(poller)) return true;
    return !withdraw(poller, ticket);
}

// Every poller holding the listener wakes for each arrival, as the loops
// of acceptConnection do; the stop's datagram stays for all of them.
bool watchListener(Poller* poller, AcceptWait* wait, void* key) {
    if (injected(faults::Call::kWatchListener)) return false;
    const std::lock_guard<std::mutex> hold(poller->lock);
    poller->accepting = wait;
    poller->acceptingKey = key;
    return true;
}

// Between the waits: the next wait's array leaves the listener out.
void unwatchListener(Poller* poller, AcceptWait*) {
    const std::lock_guard<std::mutex> hold(poller->lock);
    poller->accepting = nullptr;
    poller->acceptingKey = nullptr;
}

// On the waiting thread no poll is in progress: the next wait takes it in.
bool rewatch(Poller* poller, SOCKET socket, void* key) {
    if (injected(faults::Call::kRewatch)) return false;
    std::uint64_t ticket = 0;
    bool polling = false;
    return addWatched(poller, socket, key, &ticket, &polling);
}

// On the waiting thread: no poll holds the list, and the next wait's array
// leaves the socket out.
void unwatch(Poller* poller, SOCKET socket) {
    const std::lock_guard<std::mutex> hold(poller->lock);
    std::vector<Poller::Watched>& watched = poller->watched;
    const auto entry =
        std::find_if(watched.begin(), watched.end(),
                     [socket](const Poller::Watched& each) { return each.socket == socket; });
    if (entry != watched.end()) watched.erase(entry);
}

// Marked before it is sent, so that the wait which drains it sees the mark.
bool wakePoller(Poller* poller) {
    if (injected(faults::Call::kWakePoller)) return false;
    poller->wakeAsked = true;
    return sendWake(poller);
}

// A wake that only a watch sent ends no wait: the poll goes on, with the
// new socket in it, until the time-out the caller gave.
int waitForReports(Poller* poller, void** keys, int capacity, int timeoutMs) {
    if (capacity < 1) return -1;
    const auto deadline = deadlineAfter(timeoutMs);
    for (;;) {
        if (!preparePoll(poller)) return -1;
        int ready = 0;
        do {
            ready = ::WSAPoll(poller->polled.data(), static_cast<ULONG>(poller->polled.size()),
                              timeoutMs < 0 ? -1 : millisecondsUntil(deadline));
        } while (ready < 0 && ::WSAGetLastError() == WSAEINTR);
        const bool woken = ready > 0 && poller->polled[0].revents != 0;
        if (woken) drainWakes(poller);
        if (ready > 0 && poller->accepting != nullptr && poller->polled[2].revents != 0) {
            takeStrayDatagram(poller->accepting);
        }
        // Taken with the datagrams, so that no mark outlives its wake.
        const bool asked = woken && poller->wakeAsked.exchange(false);
        const int taken = takeReports(poller, ready > 0, keys, capacity);
        if (ready < 0) return -1;
        if (taken > 0 || ready == 0 || asked) return taken;
        // Only a watch woke it (or what was reported was withdrawn).
        if (timeoutMs >= 0 && Clock::now() >= deadline) return 0;
    }
}

}  // namespace net

namespace threads {

struct Thread {
    HANDLE handle;
};

Thread* startThread(ThreadSlot* slot) {
    if (injected(faults::Call::kStartThread)) return nullptr;
    auto* thread = new (std::nothrow) Thread;
    if (thread == nullptr) {
        ::WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A reservation, not a commitment: without the flag the size would be
    // committed up front, and fewer threads would fit.
    thread->handle = ::CreateThread(nullptr, kThreadStackBytes, runThread, slot,
                                    STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread->handle == nullptr) {
        // CreateThread's reason, in the slot WSAGetLastError reads.
        const net::KeptError reason;
        delete thread;
        return nullptr;
    }
    return thread;
}

void joinThread(Thread* thread) {
    ::WaitForSingleObject(thread->handle, INFINITE);
    ::CloseHandle(thread->handle);
    delete thread;
}

bool tryJoinThread(Thread* thread) {
    if (::WaitForSingleObject(thread->handle, 0) != WAIT_OBJECT_0) return false;
    ::CloseHandle(thread->handle);
    delete thread;
    return true;
}

void detachThread(Thread* thread) {
    ::CloseHandle(thread->handle);
    delete thread;
}

struct Wakeup {
    HANDLE semaphore;
};

Wakeup* newWakeup() {
    if (injected(faults::Call::kNewWakeup)) return nullptr;
    const HANDLE semaphore = ::CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
    if (semaphore == nullptr) return nullptr;
    auto* wakeup = new (std::nothrow) Wakeup{semaphore};
    if (wakeup == nullptr) ::CloseHandle(semaphore);
    return wakeup;
}

void freeWakeup(Wakeup* wakeup) {
    ::CloseHandle(wakeup->semaphore);
    delete wakeup;
}

void wake(Wakeup* wakeup) { ::ReleaseSemaphore(wakeup->semaphore, 1, nullptr); }

bool waitForWake(Wakeup* wakeup, std::uint32_t milliseconds) {
    return ::WaitForSingleObject(wakeup->semaphore, milliseconds) == WAIT_OBJECT_0;
}

namespace {

// Constant, and plain data: no constructor runs before it is used, and no
// destructor at exit (std::mutex has one here).
SRWLOCK facilityLock = SRWLOCK_INIT;

}  // namespace

void lockFacility() { ::AcquireSRWLockExclusive(&facilityLock); }

void unlockFacility() { ::ReleaseSRWLockExclusive(&facilityLock); }

void resetThreadState() {
    ::SetLastError(0);
    ::WSASetLastError(0);
    errno = 0;
}

// Windows has no SIGPIPE: a send to a client that has gone just fails.
void discardBrokenPipe() {}

void sleepMilliseconds(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

// Windows counts no thread's waits apart from its preemptions.
Switches switchesSoFar() {
    thread_local std::uint64_t calls = 0;
    return Switches{++calls, 0};
}

std::uint64_t currentThreadNumber() { return ::GetCurrentThreadId(); }

bool threadWaits(std::uint64_t) { return true; }

int coresAvailable() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) return 1;
    int cores = 0;
    for (; process != 0; process &= process - 1) ++cores;
    return std::max(cores, 1);
}

}  // namespace threads

}  // namespace brellind::detail
