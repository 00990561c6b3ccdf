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
#include <cstring>
#include <new>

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

// A listening socket closed behind the loop's back shows only in accept, so
// the wait for a connection looks at it again after this long.
constexpr DWORD kListenerCheckMs = 1000;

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

// What a recv took: bytes (above 0), the end of the stream (0), a failure
// (-1), or nothing yet, from a socket that does not block.
constexpr int kNothingYet = -2;

int receiveNow(SOCKET socket, char* buffer, int length) {
    for (;;) {
        const int got = ::recv(socket, buffer, length, 0);
        if (got >= 0) return got;
        const int error = ::WSAGetLastError();
        if (error != WSAEINTR) return error == WSAEWOULDBLOCK ? kNothingYet : -1;
    }
}

// Takes what a poll said has come: then even a blocking recv returns at
// once. A readiness that brought nothing would only come back at once:
// rather than spin on it, the receive fails.
int receiveReady(SOCKET socket, char* buffer, int length) {
    const int got = receiveNow(socket, buffer, length);
    return got != kNothingYet ? got : -1;
}

// Reports an injected failure the way the call itself would: as the last
// socket error.
bool injected(faults::Call call) {
    int error = 0;
    if (!faults::fails(call, &error)) return false;
    ::WSASetLastError(error);
    return true;
}

net::AcceptFailure classifyAcceptError(int error) {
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
        // WSAEINVAL would say the socket is not listening, but ours listens
        // from start to close. Wine says it when its server has no
        // descriptor left for the new connection: that is exhaustion, and
        // ending the loops for it would stop the server for good.
        case WSAEINVAL:
        default:
            // WSAEMFILE, WSAENOBUFS, and anything unforeseen: a paused retry
            // never ends the server and never spins.
            return net::AcceptFailure::kExhausted;
    }
}

DWORD WINAPI runThread(LPVOID slot) {
    threads::runSlot(static_cast<threads::ThreadSlot*>(slot));
    return 0;
}

}  // namespace

namespace net {

void startup() { ::WSAStartup(MAKEWORD(2, 2), &socketLibrary); }

// Windows sets no limit of open sockets per process.
bool raiseOpenFileLimit() { return true; }

SOCKET openTcpSocket() {
    if (injected(faults::Call::kOpenSocket)) return INVALID_SOCKET;
    return ::socket(AF_INET, SOCK_STREAM, 0);
}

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

// The listening socket signals pending connections through an event
// (which also makes it non-blocking); the stop is a second event, and the
// loop waits for either.
struct net::AcceptWait {
    SOCKET listener;
    WSAEVENT connectionReady;
    HANDLE stopEvent;
    std::atomic<bool> stopped{false};
};

namespace net {

AcceptWait* openAcceptWait(SOCKET listener) {
    if (injected(faults::Call::kOpenAcceptWait)) return nullptr;
    const WSAEVENT ready = ::WSACreateEvent();
    if (ready == WSA_INVALID_EVENT) return nullptr;
    const HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto* wait = stop != nullptr ? new (std::nothrow) AcceptWait{listener, ready, stop} : nullptr;
    if (wait != nullptr && ::WSAEventSelect(listener, ready, FD_ACCEPT) == 0) return wait;
    delete wait;
    if (stop != nullptr) ::CloseHandle(stop);
    ::WSACloseEvent(ready);
    return nullptr;
}

void stopAccepting(AcceptWait* wait) {
    wait->stopped = true;
    ::SetEvent(wait->stopEvent);
}

void closeAcceptWait(AcceptWait* wait) {
    ::WSAEventSelect(wait->listener, nullptr, 0);
    ::CloseHandle(wait->stopEvent);
    ::WSACloseEvent(wait->connectionReady);
    delete wait;
}

SOCKET acceptConnection(AcceptWait* wait, AcceptFailure* failure) {
    for (;;) {
        // Tested before every accept, so that a stream of connections
        // cannot keep the loop from seeing the stop.
        if (wait->stopped) {
            *failure = AcceptFailure::kStopped;
            return INVALID_SOCKET;
        }
        const SOCKET socket = injected(faults::Call::kAccept)
                                  ? INVALID_SOCKET
                                  : ::accept(wait->listener, nullptr, nullptr);
        if (socket != INVALID_SOCKET) {
            // An accepted socket inherits the listener's event; it needs
            // none, and must not block, or no limit could bound its sends.
            u_long nonBlocking = 1;
            if (::WSAEventSelect(socket, nullptr, 0) == 0 &&
                ::ioctlsocket(socket, FIONBIO, &nonBlocking) == 0) {
                *failure = AcceptFailure::kNone;
                return socket;
            }
            ::closesocket(socket);
            *failure = AcceptFailure::kRetryNow;
            return INVALID_SOCKET;
        }
        const int error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            // The event may be left over from a connection already taken:
            // then the next accept finds nothing and the loop waits again.
            const HANDLE events[2] = {wait->stopEvent, wait->connectionReady};
            ::WaitForMultipleObjects(2, events, FALSE, kListenerCheckMs);
            ::WSAResetEvent(wait->connectionReady);
            continue;
        }
        *failure = classifyAcceptError(error);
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
        const int got = receiveNow(socket, buffer, length);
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

long long sendSome(SOCKET socket, const Piece* pieces, int count) {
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

}  // namespace net

namespace threads {

struct Thread {
    HANDLE handle;
};

Thread* startThread(ThreadSlot* slot) {
    if (injected(faults::Call::kStartThread)) return nullptr;
    auto* thread = new (std::nothrow) Thread;
    if (thread == nullptr) return nullptr;
    // A reservation, not a commitment: without the flag the size would be
    // committed up front, and fewer threads would fit.
    thread->handle = ::CreateThread(nullptr, kThreadStackBytes, runThread, slot,
                                    STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread->handle == nullptr) {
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

void wake(Wakeup* wakeup) { ::ReleaseSemaphore(wakeup->semaphore, 1, nullptr); }

bool waitForWake(Wakeup* wakeup, std::uint32_t milliseconds) {
    return ::WaitForSingleObject(wakeup->semaphore, milliseconds) == WAIT_OBJECT_0;
}

void resetThreadState() {
    ::SetLastError(0);
    ::WSASetLastError(0);
    errno = 0;
}

// Windows has no SIGPIPE: a send to a client that has gone just fails.
void discardBrokenPipe() {}

void sleepMilliseconds(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

}  // namespace threads

}  // namespace brellind::detail
