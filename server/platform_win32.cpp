// SPDX-License-Identifier: MIT
// Windows Sockets 2 and Windows threads behind platform.h.
//
// Connection sockets do not block: a blocking send on Windows waits until
// the whole buffer has gone, which no time limit could bound. A wait on one
// socket is a WSAPoll with a deadline instead, as on POSIX; the sets of
// many wait on overlapped receives (see Poller).
// Before windows.h, which would otherwise bring in the older winsock.h.
#include <winsock2.h>

#include <mswsock.h>
#include <windows.h>

#include "deadline.h"
#include "fault_injection.h"
#include "platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <unordered_map>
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

// The system's own poll of sockets, which WSAPoll is made of: a request
// that ends once one of the events asked for has come, through an
// overlapped like any other. Windows documents it only as the ground of
// its poll, but it has been stable since Windows 7, event libraries build
// on it, and Wine has it too. The sets poll the listener with it alone.
constexpr DWORD kPollRequestCode = 0x00012024;
constexpr ULONG kPolledAccept = 0x0080;
constexpr ULONG kPolledLocalClose = 0x0020;
constexpr ULONG kPolledAbort = 0x0010;

struct PolledHandle {
    HANDLE handle;
    ULONG events;  // asked for, then those that came
    LONG status;
};

struct PollRequest {
    LARGE_INTEGER timeout;  // the latest possible: none
    ULONG count;
    ULONG exclusive;
    PolledHandle handles[1];
};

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

// The handle under any layered provider's, which the system's poll needs;
// the socket itself where there is none.
HANDLE baseHandle(SOCKET socket) {
    SOCKET base = INVALID_SOCKET;
    DWORD length = 0;
    if (::WSAIoctl(socket, SIO_BASE_HANDLE, nullptr, 0, &base, sizeof base, &length, nullptr,
                   nullptr) == 0 &&
        base != INVALID_SOCKET) {
        return reinterpret_cast<HANDLE>(base);
    }
    return reinterpret_cast<HANDLE>(socket);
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

// A loop with a set of its own waits for the listener's arrivals with a
// poll of the listener alone, which ends while a connection is queued, for
// as long as one is: every waiting loop wakes, one takes the connection,
// the others find none (WSAEWOULDBLOCK) and wait again. No arrival can be
// missed, as it could with the events of WSAEventSelect, which tell of an
// arrival once, to one loop. The listener is made non-blocking for that.
// (A loop without a set of its own waits in a WSAPoll of the listener.)
//
// The stop and the end of a listener found gone wake every loop: the sets
// through an event that stays set, and the WSAPolls through a socket of
// the wait's own, polled beside the listener: a UDP socket connected to
// itself, on loopback and for its sole use, to which a waker sends a
// datagram that no loop reads, so that it stays readable for all. Neither
// touches the listener: its handle stays valid, and stays ours, as long as
// any loop may name it, since its owner closes it only after the last loop
// has left acceptConnection for good (a closesocket to wake blocked
// accepts would free the number under a loop about to call accept on it,
// and the next socket made could be a stranger's under the number).
struct net::AcceptWait {
    SOCKET listener;
    sockaddr_in bound;  // the listener's address, as start bound it
    SOCKET wake;
    HANDLE ended;  // set for good by the stop or a listener found gone
    HANDLE base;   // the listener's handle for the system's own poll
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
    ::SetEvent(wait->ended);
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
    const HANDLE ended = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto* wait = ended == nullptr
                     ? nullptr
                     : new (std::nothrow)
                           AcceptWait{listener, bound, wake, ended, baseHandle(listener)};
    if (wait == nullptr) {
        const KeptError reason;
        if (ended != nullptr) {
            ::CloseHandle(ended);
            ::WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
        }
        ::closesocket(wake);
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
    ::CloseHandle(wait->ended);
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

// The sets of the waiter and of the accept loops. A WSAPoll copies and
// looks at every watched socket at each wait, so that each event costs
// more with every connection that only waits; it is still the cheapest
// wait for a few sockets, and a set that holds few polls them so (see
// kReceiveAbove). Past that each watched socket has one zero-byte
// overlapped receive in flight instead: it ends when bytes, the end of
// the stream or a failure come, and takes none of the bytes.
// Its completion routine runs on the thread that began the receive, in an
// alertable wait, and puts the report in the set's queue: a wait costs what
// is ready, not what is watched. The thread that waits begins every
// receive, so a watch from another thread leaves the socket for it and
// wakes it. (A completion port would let any thread take the completions,
// but binds a socket to one port for good, and Wine cannot move it: a
// connection goes from a loop's set to the waiter's.)
//
// A receive's record lives until its routine has run, whatever became of
// its socket: an unwatch cancels the receive and marks it withdrawn, and
// only the routine, which the system calls once it is done with the
// record, frees it. A set closed while a receive is still in flight is
// freed by the last routine.
//
// While the set holds the accept wait's listener, a polling set's WSAPoll
// holds it with the accept wait's wake socket; a receiving set's waiting
// thread polls it with the system's own poll instead, whose event is one
// more handle of the wait, beside the accept wait's end.
struct net::Poller {
    struct Receive {
        WSAOVERLAPPED overlapped{};  // first: the routine is handed its address
        Poller* poller = nullptr;
        SOCKET socket = INVALID_SOCKET;
        void* key = nullptr;
        bool polled = false;      // watched by a polling set's WSAPoll: no receive
        bool queued = false;      // in `incoming`, for the waiting thread to begin
        bool inFlight = false;    // begun, and its routine not yet run
        bool withdrawn = false;   // unwatched: freed, never reported
        bool awaited = false;     // cancelled, for its thread to await the routine
        std::uint64_t era = 0;    // the waiting thread's that began it
        Receive* next = nullptr;  // in `incoming` or `reported`
    };

    // First in, first out, linked through the records: a routine adds to
    // one without allocating.
    struct Queue {
        Receive* first = nullptr;
        Receive* last = nullptr;
        void push(Receive* receive) {
            receive->next = nullptr;
            (last != nullptr ? last->next : first) = receive;
            last = receive;
        }
        Receive* pop() {
            Receive* const receive = first;
            if (receive != nullptr) first = receive->next;
            if (first == nullptr) last = nullptr;
            return receive;
        }
    };

    HANDLE wake = nullptr;                 // a receiving set's: an auto-reset event
    SOCKET wakeSocket = INVALID_SOCKET;    // a polling set's, as the accept wait's
    std::atomic<bool> wakeAsked{false};    // by wakePoller, not by a watch
    std::atomic<std::uint64_t> thread{0};  // the waiting thread's number, once one has waited
    std::mutex lock;
    // Under the lock.
    // Queued, in flight or reported, and not withdrawn: until a wait hands
    // its report on, an unwatch still finds it.
    std::unordered_map<SOCKET, Receive*> watched;
    Queue incoming;
    Queue reported;
    std::size_t inFlight = 0;   // withdrawn ones too
    std::size_t cancelled = 0;  // of those, withdrawn ones the waiting thread began
    std::uint64_t era = 0;      // one more for each new waiting thread
    bool waiting = false;       // a wait is on: a watch must wake it
    bool receiving = false;     // large: a receive per socket, not a WSAPoll of all
    bool orphaned = false;      // closed with receives in flight: the last routine frees it
    // The accept wait whose listener the set holds, and the key it reports.
    net::AcceptWait* accepting = nullptr;
    void* acceptingKey = nullptr;
    // The waiting thread's poll of that listener: its request and
    // overlapped live until it has ended, also past the accept wait.
    struct ListenerPoll {
        OVERLAPPED overlapped{};
        PollRequest request{};
        HANDLE listener = nullptr;
        bool inFlight = false;
    } listenerPoll;
    HANDLE listenerPolled = nullptr;  // the poll's manual-reset event
    // A polling set's WSAPoll under way: its array, and the record of each
    // watched socket in it. The waiting thread's alone.
    std::vector<WSAPOLLFD> polledArray;
    std::vector<Receive*> polledRecords;
};

namespace {

using Receive = net::Poller::Receive;

static_assert(std::is_standard_layout<Receive>::value && offsetof(Receive, overlapped) == 0,
              "a receive's record starts with its overlapped");

// How long a thread waits for the routines of the receives it has
// cancelled, in steps: they come at once, but for a system that never
// calls them, whose records are then kept rather than freed.
constexpr int kCancelledSettleMs = 2000;
constexpr DWORD kCancelledSettleStepMs = 10;

// A set that holds few sockets polls them all with one WSAPoll: a report
// costs fewer calls that way than a receive's. Past kReceiveAbove a
// receive is begun for each, and below kPollBelow the set polls again.
// Test builds switch at a few sockets, so that the tests' sets take both
// ways and every switch between them.
#ifdef BRELLIND_FAULT_INJECTION
constexpr std::size_t kReceiveAbove = 2;
constexpr std::size_t kPollBelow = 1;
#else
constexpr std::size_t kReceiveAbove = 48;
constexpr std::size_t kPollBelow = 16;
#endif

// Whether a set of `count` sockets begins a receive for each, or, when it
// has, goes back to polling them; a test may keep every set receiving.
bool receivesFor(std::size_t count) {
#ifdef BRELLIND_FAULT_INJECTION
    if (faults::everySetReceives()) return true;
#endif
    return count > kReceiveAbove;
}

bool pollsAgainFor(std::size_t count) {
#ifdef BRELLIND_FAULT_INJECTION
    if (faults::everySetReceives()) return false;
#endif
    return count < kPollBelow;
}

// Datagrams of wakes taken at most in one wait; any left over end the next
// wait at once, which takes more of them.
constexpr int kMostWakesDrained = 64;

#ifdef BRELLIND_FAULT_INJECTION
std::atomic<int> heldReceives{0};
#endif

Receive* newReceive(net::Poller* poller, SOCKET socket, void* key) {
    auto* receive = new (std::nothrow) Receive;
    if (receive == nullptr) return nullptr;
    receive->poller = poller;
    receive->socket = socket;
    receive->key = key;
#ifdef BRELLIND_FAULT_INJECTION
    ++heldReceives;
#endif
    return receive;
}

void freeReceive(Receive* receive) {
#ifdef BRELLIND_FAULT_INJECTION
    --heldReceives;
#endif
    delete receive;
}

// A number of the calling thread's own, from 1, never given to another:
// Windows gives an ended thread's id to the next, whose waits would then
// be taken for the first's, and the first's receives end with it.
std::uint64_t threadNumber() {
    static std::atomic<std::uint64_t> lastNumber{0};
    thread_local const std::uint64_t number = ++lastNumber;
    return number;
}

bool isWaitingThread(const net::Poller* poller) { return poller->thread.load() == threadNumber(); }

void freePoller(net::Poller* poller) {
    for (auto* queue : {&poller->incoming, &poller->reported}) {
        while (Receive* receive = queue->pop()) freeReceive(receive);
    }
    ::CloseHandle(poller->wake);
    if (poller->wakeSocket != INVALID_SOCKET) ::closesocket(poller->wakeSocket);
    ::CloseHandle(poller->listenerPolled);
    delete poller;
}

// The system is done with the receive: the wait reports it, unless it was
// withdrawn. Runs on the waiting thread, in an alertable wait, and never
// allocates.
void CALLBACK receiveEnded(DWORD, DWORD, LPWSAOVERLAPPED overlapped, DWORD) {
    auto* const receive = reinterpret_cast<Receive*>(overlapped);
    net::Poller* const poller = receive->poller;
    bool last = false;
    {
        const std::lock_guard<std::mutex> hold(poller->lock);
        receive->inFlight = false;
        --poller->inFlight;
        if (receive->withdrawn) {
            if (receive->awaited && receive->era == poller->era) --poller->cancelled;
            freeReceive(receive);
        } else {
            poller->reported.push(receive);  // still watched, until a wait hands it on
        }
        last = poller->orphaned && poller->inFlight == 0;
    }
    if (last) freePoller(poller);
}

// On the waiting thread: false when the receive could not begin, and no
// routine will run for it.
bool beginReceive(net::Poller* poller, Receive* receive) {
    {
        const std::lock_guard<std::mutex> hold(poller->lock);
        receive->inFlight = true;
        receive->era = poller->era;
        ++poller->inFlight;
    }
    if (!injected(faults::Call::kBeginReceive)) {
        WSABUF nothing{0, nullptr};
        DWORD flags = 0;
        if (::WSARecv(receive->socket, &nothing, 1, nullptr, &flags, &receive->overlapped,
                      receiveEnded) == 0 ||
            ::WSAGetLastError() == WSA_IO_PENDING) {
            return true;  // the routine comes, even for one that ended at once
        }
    }
    const std::lock_guard<std::mutex> hold(poller->lock);
    receive->inFlight = false;
    --poller->inFlight;
    return false;
}

// On the waiting thread: runs the routines of the receives it cancelled,
// until none is in flight.
void awaitCancelled(net::Poller* poller) {
    for (int waited = 0; waited < kCancelledSettleMs;
         waited += static_cast<int>(kCancelledSettleStepMs)) {
        {
            const std::lock_guard<std::mutex> hold(poller->lock);
            if (poller->cancelled == 0) return;
        }
        ::SleepEx(kCancelledSettleStepMs, TRUE);
    }
}

// Under the lock, so that no routine can free the record meanwhile: a
// withdrawn receive in flight ends now, and its routine comes (not found:
// it has ended already, and the routine is on its way). False when the
// cancel failed: the receive then ends with its socket's close, and the
// waiting thread does not await it.
bool cancel(net::Poller* poller, Receive* receive) {
    if (injected(faults::Call::kCancelReceive)) return false;
    if (!::CancelIoEx(reinterpret_cast<HANDLE>(receive->socket), &receive->overlapped) &&
        ::GetLastError() != ERROR_NOT_FOUND) {
        return false;
    }
    if (receive->era == poller->era) {
        receive->awaited = true;
        ++poller->cancelled;
    }
    return true;
}

// Receives begun by another thread end on that thread: a new waiting
// thread withdraws them and begins its own.
void takeOverWaiting(net::Poller* poller) {
    const std::uint64_t self = threadNumber();
    const std::uint64_t before = poller->thread.exchange(self);
    if (before == self || before == 0) return;
    const std::lock_guard<std::mutex> hold(poller->lock);
    // The new thread's own cancellations start from none; the old
    // thread's routines, should it run them, free its records.
    ++poller->era;
    poller->cancelled = 0;
    for (auto& [socket, receive] : poller->watched) {
        if (!receive->inFlight) continue;
        Receive* const again = newReceive(poller, socket, receive->key);
        if (again == nullptr) continue;  // it still reports, on its own thread
        receive->withdrawn = true;
        cancel(poller, receive);
        receive = again;
        again->queued = true;
        poller->incoming.push(again);
    }
}

// Begins the receives that watches from other threads left, and marks the
// wait as on, so that later ones wake it. One that cannot begin is
// reported: the receive after the report tells what became of it.
void beginQueued(net::Poller* poller) {
    Receive* queued = nullptr;
    {
        const std::lock_guard<std::mutex> hold(poller->lock);
        poller->waiting = true;
        queued = poller->incoming.first;
        poller->incoming = net::Poller::Queue{};
        for (Receive* each = queued; each != nullptr; each = each->next) each->queued = false;
    }
    while (queued != nullptr) {
        Receive* const receive = queued;
        queued = queued->next;
        if (receive->withdrawn) {
            freeReceive(receive);
            continue;
        }
        if (beginReceive(poller, receive)) continue;
        const std::lock_guard<std::mutex> hold(poller->lock);
        poller->reported.push(receive);
    }
}

// A polling set's wake: one datagram is enough, the socket stays readable
// until a wait drains it; a full buffer means that a wake is pending.
bool sendWakeDatagram(const net::Poller* poller) {
    const char signal = 1;
    return ::send(poller->wakeSocket, &signal, 1, 0) == 1 || ::WSAGetLastError() == WSAEWOULDBLOCK;
}

// True when a datagram was there.
bool drainWakeDatagrams(const net::Poller* poller) {
    char signal = 0;
    int drained = 0;
    while (drained<kMostWakesDrained&& ::recv(poller->wakeSocket, &signal, 1, 0)> 0) ++drained;
    return drained > 0;
}

// Under the lock: ends the wait under way, whichever way the set waits.
bool wakeTheWait(const net::Poller* poller) {
    return poller->receiving ? ::SetEvent(poller->wake) != 0 : sendWakeDatagram(poller);
}

// Watch and rewatch. A polling set's next WSAPoll takes the socket in (one
// under way is woken to). A receiving set's waiting thread begins the
// receive now, so that a failure is the caller's to know; from another
// thread the socket waits for the waiting thread, which is woken when it
// waits.
bool watchSocket(net::Poller* poller, SOCKET socket, void* key) {
    Receive* const receive = newReceive(poller, socket, key);
    if (receive == nullptr) return false;
    const bool own = isWaitingThread(poller);
    {
        const std::lock_guard<std::mutex> hold(poller->lock);
        try {
            if (!poller->watched.emplace(socket, receive).second) {
                freeReceive(receive);  // watched already, and reported once
                return true;
            }
        } catch (const std::bad_alloc&) {
            freeReceive(receive);
            return false;
        }
        if (!poller->receiving) {
            receive->polled = true;
            if (!poller->waiting || wakeTheWait(poller)) return true;
            // The wake failed: the socket comes out again. The WSAPoll
            // under way was given the sockets before it.
            poller->watched.erase(socket);
            freeReceive(receive);
            return false;
        }
        if (!own) {
            receive->queued = true;
            poller->incoming.push(receive);
            if (!poller->waiting || wakeTheWait(poller)) return true;
            // The socket comes out again: the waiting thread has not
            // taken it, since it takes the queue under the lock.
            receive->withdrawn = true;
            poller->watched.erase(socket);
            return false;
        }
    }
    if (beginReceive(poller, receive)) return true;
    const std::lock_guard<std::mutex> hold(poller->lock);
    poller->watched.erase(socket);
    freeReceive(receive);
    return false;
}

// Begins the poll of the listener unless one is in flight. One that
// cannot begin leaves arrivals to the wait's time-out, after which the
// loops accept anyway; reporting the listener instead would spin.
void beginListenerPoll(net::Poller* poller, const net::AcceptWait* wait) {
    net::Poller::ListenerPoll& poll = poller->listenerPoll;
    if (poll.inFlight) return;
    poll.overlapped = OVERLAPPED{};
    poll.overlapped.hEvent = poller->listenerPolled;
    poll.request = PollRequest{};
    poll.request.timeout.QuadPart = LLONG_MAX;
    poll.request.count = 1;
    poll.request.handles[0] = {wait->base, kPolledAccept | kPolledLocalClose | kPolledAbort, 0};
    poll.listener = wait->base;
    if (injected(faults::Call::kPollListener)) return;
    if (::DeviceIoControl(wait->base, kPollRequestCode, &poll.request, sizeof poll.request,
                          &poll.request, sizeof poll.request, nullptr, &poll.overlapped) ||
        ::GetLastError() == ERROR_IO_PENDING) {
        poll.inFlight = true;
    }
}

// True once the poll in flight has ended: a connection is queued, or the
// listener has gone.
bool listenerPollEnded(net::Poller* poller) {
    net::Poller::ListenerPoll& poll = poller->listenerPoll;
    if (!poll.inFlight || !HasOverlappedIoCompleted(&poll.overlapped)) return false;
    poll.inFlight = false;
    return true;
}

// Cancels the poll in flight and waits until the system is done with it;
// false when it does not end in time, and its memory must be kept. The
// listener may be closed, or another's socket under its number: the
// cancel then finds nothing, and the close has ended the poll already.
bool endListenerPoll(net::Poller* poller) {
    net::Poller::ListenerPoll& poll = poller->listenerPoll;
    if (!poll.inFlight) return true;
    ::CancelIoEx(poll.listener, &poll.overlapped);
    for (int waited = 0; waited < kCancelledSettleMs && !HasOverlappedIoCompleted(&poll.overlapped);
         waited += static_cast<int>(kCancelledSettleStepMs)) {
        ::WaitForSingleObject(poller->listenerPolled, kCancelledSettleStepMs);
    }
    if (!HasOverlappedIoCompleted(&poll.overlapped)) return false;
    poll.inFlight = false;
    return true;
}

void endWaiting(net::Poller* poller) {
    const std::lock_guard<std::mutex> hold(poller->lock);
    poller->waiting = false;
}

bool receivesInFlight(net::Poller* poller) {
    const std::lock_guard<std::mutex> hold(poller->lock);
    return poller->inFlight > 0;
}

// Ends the wait: takes up to `capacity` reports, the listener's first.
// Reports beyond it stay for the next wait.
int takeReports(net::Poller* poller, bool arrival, void** keys, int capacity) {
    const std::lock_guard<std::mutex> hold(poller->lock);
    poller->waiting = false;
    int taken = 0;
    if (arrival && poller->accepting != nullptr) keys[taken++] = poller->acceptingKey;
    while (taken < capacity && poller->reported.first != nullptr) {
        Receive* const receive = poller->reported.pop();
        if (!receive->withdrawn) {
            poller->watched.erase(receive->socket);
            keys[taken++] = receive->key;
        }
        freeReceive(receive);
    }
    return taken;
}

// At each wait's start, on the waiting thread: a set past kReceiveAbove
// begins a receive for each socket, one below kPollBelow polls them again.
// A wake sent the other way before the switch is carried over.
void chooseMode(net::Poller* poller) {
    std::unique_lock<std::mutex> hold(poller->lock);
    const std::size_t count = poller->watched.size();
    if (!poller->receiving && receivesFor(count)) {
        poller->receiving = true;
        for (auto& [socket, receive] : poller->watched) {
            if (!receive->polled) continue;  // reported, and not yet handed on
            receive->polled = false;
            receive->queued = true;
            poller->incoming.push(receive);
        }
        if (drainWakeDatagrams(poller)) ::SetEvent(poller->wake);
        return;
    }
    if (!poller->receiving || !pollsAgainFor(count)) return;
    // Each receive in flight gives way to a polled record, all of them
    // allocated first: short of memory, the set goes on receiving.
    std::vector<Receive*> fresh;
    try {
        for (const auto& [socket, receive] : poller->watched) {
            if (!receive->inFlight) continue;
            Receive* const again = newReceive(poller, socket, receive->key);
            if (again == nullptr) throw std::bad_alloc();
            again->polled = true;
            fresh.push_back(again);
        }
    } catch (const std::bad_alloc&) {
        for (Receive* receive : fresh) freeReceive(receive);
        return;
    }
    std::size_t next = 0;
    for (auto& [socket, receive] : poller->watched) {
        if (receive->inFlight) {
            receive->withdrawn = true;
            cancel(poller, receive);
            receive = fresh[next++];
        } else if (receive->queued) {
            receive->queued = false;
            receive->polled = true;
        }
    }
    // Left in the queue: those polled now, and withdrawn ones, freed here.
    while (Receive* receive = poller->incoming.pop()) {
        if (receive->withdrawn) freeReceive(receive);
    }
    poller->receiving = false;
    if (::WaitForSingleObject(poller->wake, 0) == WAIT_OBJECT_0) sendWakeDatagram(poller);
    hold.unlock();
    endListenerPoll(poller);
    awaitCancelled(poller);
}

// What one WSAPoll of a polling set brought.
struct Polled {
    int taken;  // reports stored, or below 0 when the poll failed
    bool asked;
    bool timedOut;
};

// A polling set's wait: one WSAPoll of its wake socket, the listener and
// its accept wait's wake socket while the set holds them, and every polled
// socket. Only the waiting thread takes records out meanwhile, so those in
// the array stay whole.
Polled pollOnce(net::Poller* poller, void** keys, int capacity, int timeoutMs) {
    net::AcceptWait* accepting = nullptr;
    bool reportsWaiting = false;
    std::size_t fixed = 1;
    {
        const std::lock_guard<std::mutex> hold(poller->lock);
        accepting = poller->accepting;
        reportsWaiting = poller->reported.first != nullptr;
        try {
            poller->polledArray.clear();
            poller->polledRecords.clear();
            poller->polledArray.push_back(WSAPOLLFD{poller->wakeSocket, POLLRDNORM, 0});
            if (accepting != nullptr) {
                poller->polledArray.push_back(WSAPOLLFD{accepting->listener, POLLRDNORM, 0});
                poller->polledArray.push_back(WSAPOLLFD{accepting->wake, POLLRDNORM, 0});
                fixed = 3;
            }
            for (const auto& [socket, receive] : poller->watched) {
                if (!receive->polled) continue;
                poller->polledArray.push_back(WSAPOLLFD{socket, POLLRDNORM, 0});
                poller->polledRecords.push_back(receive);
            }
        } catch (const std::bad_alloc&) {
            return {-1, false, false};
        }
        poller->waiting = true;
    }
    std::vector<WSAPOLLFD>& polled = poller->polledArray;
    int ready = 0;
    do {
        ready = ::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()),
                          reportsWaiting ? 0 : timeoutMs);
    } while (ready < 0 && ::WSAGetLastError() == WSAEINTR);
    if (ready < 0) {
        endWaiting(poller);
        return {-1, false, false};
    }
    const bool woken = ready > 0 && polled[0].revents != 0;
    if (woken) drainWakeDatagrams(poller);
    bool arrival = false;
    if (ready > 0 && accepting != nullptr) {
        arrival = polled[1].revents != 0 || polled[2].revents != 0;
        if (polled[2].revents != 0) takeStrayDatagram(accepting);
    }
    if (ready > 0) {
        // Any result counts as a report: the receive after it tells which.
        const std::lock_guard<std::mutex> hold(poller->lock);
        for (std::size_t i = 0; i < poller->polledRecords.size(); ++i) {
            Receive* const receive = poller->polledRecords[i];
            if (polled[i + fixed].revents == 0 || !receive->polled) continue;
            receive->polled = false;
            poller->reported.push(receive);
        }
    }
    const bool asked = woken && poller->wakeAsked.exchange(false);
    const int taken = takeReports(poller, arrival, keys, capacity);
    return {taken, asked, ready == 0 && !reportsWaiting};
}

}  // namespace

#ifdef BRELLIND_FAULT_INJECTION
bool faults::setsWaitOnReceives() { return true; }

int faults::receivesHeld() { return heldReceives; }
#endif

namespace net {

// Windows sets no limit of descriptors to save a set's wake-up for.
Poller* openPoller(Wakeable) {
    if (injected(faults::Call::kOpenPoller)) return nullptr;
    auto* poller = new (std::nothrow) Poller;
    if (poller == nullptr) {
        ::WSASetLastError(WSA_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    poller->wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    poller->listenerPolled = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    poller->wakeSocket = openWakeSocket();
    if (poller->wake == nullptr || poller->listenerPolled == nullptr ||
        poller->wakeSocket == INVALID_SOCKET) {
        const KeptError reason;
        if (poller->wake != nullptr) ::CloseHandle(poller->wake);
        if (poller->listenerPolled != nullptr) ::CloseHandle(poller->listenerPolled);
        if (poller->wakeSocket != INVALID_SOCKET) ::closesocket(poller->wakeSocket);
        delete poller;
        return nullptr;
    }
    return poller;
}

// The receives still in flight are cancelled; on the waiting thread their
// routines are run here, and the set is freed at once. Elsewhere, or should
// the system not call one, the last routine frees it.
void closePoller(Poller* poller) {
    // Kept for good should the system hold its poll of the listener.
    if (!endListenerPoll(poller)) return;
    {
        const std::lock_guard<std::mutex> hold(poller->lock);
        for (const auto& [socket, receive] : poller->watched) {
            if (receive->polled) {
                freeReceive(receive);  // in no queue, and no receive
                continue;
            }
            receive->withdrawn = true;
            if (receive->inFlight) cancel(poller, receive);
        }
        poller->watched.clear();
    }
    if (isWaitingThread(poller)) awaitCancelled(poller);
    {
        const std::lock_guard<std::mutex> hold(poller->lock);
        poller->orphaned = poller->inFlight > 0;
        if (poller->orphaned) return;
    }
    freePoller(poller);
}

// Each watch begins its own receive or poll, wherever the socket was.
bool watch(Poller* poller, SOCKET socket, void* key, LastSeen) {
    if (injected(faults::Call::kWatch)) return false;
    return watchSocket(poller, socket, key);
}

bool rewatch(Poller* poller, SOCKET socket, void* key) {
    if (injected(faults::Call::kRewatch)) return false;
    return watchSocket(poller, socket, key);
}

// The receive is cancelled; on the waiting thread its routine runs before
// the socket can be closed, so that no receive of this set is left in
// flight once the thread goes on to other work.
void unwatch(Poller* poller, SOCKET socket) {
    bool awaited = false;
    {
        const std::lock_guard<std::mutex> hold(poller->lock);
        const auto entry = poller->watched.find(socket);
        if (entry == poller->watched.end()) return;
        Receive* const receive = entry->second;
        poller->watched.erase(entry);
        if (receive->polled) {
            freeReceive(receive);  // no WSAPoll holds it: none waits
            return;
        }
        // A queued or reported one is freed when a wait comes to it.
        receive->withdrawn = true;
        if (!receive->inFlight) return;
        awaited = cancel(poller, receive);
    }
    if (awaited && isWaitingThread(poller)) awaitCancelled(poller);
}

// Every wait includes the listener's arrival event while the set holds it.
bool watchListener(Poller* poller, AcceptWait* wait, void* key) {
    if (injected(faults::Call::kWatchListener)) return false;
    const std::lock_guard<std::mutex> hold(poller->lock);
    poller->accepting = wait;
    poller->acceptingKey = key;
    return true;
}

// A poll that does not end in time stays in flight; the next wait that
// holds the listener goes on with it, and closePoller keeps the set.
void unwatchListener(Poller* poller, AcceptWait*) {
    endListenerPoll(poller);
    const std::lock_guard<std::mutex> hold(poller->lock);
    poller->accepting = nullptr;
    poller->acceptingKey = nullptr;
}

// An auto-reset event, or a datagram a wait drains: wakes sent before a
// wait end that wait alone. Marked before it is sent, so that the wait
// which takes it sees the mark; under the lock, so that a switch of the
// set's way of waiting carries it over.
bool wakePoller(Poller* poller) {
    if (injected(faults::Call::kWakePoller)) return false;
    poller->wakeAsked = true;
    const std::lock_guard<std::mutex> hold(poller->lock);
    return wakeTheWait(poller);
}

// Alertable, so that the routines of ended receives run, which end the
// wait by themselves (WAIT_IO_COMPLETION). While the set holds the
// listener, its poll and the accept wait's end come first.
int waitForReports(Poller* poller, void** keys, int capacity, int timeoutMs) {
    if (capacity < 1) return -1;
    const auto deadline = deadlineAfter(timeoutMs);
    takeOverWaiting(poller);
    for (;;) {
        chooseMode(poller);
        if (!poller->receiving) {
            if (injected(faults::Call::kWaitForReports)) return -1;
            const Polled polled =
                pollOnce(poller, keys, capacity, timeoutMs < 0 ? -1 : millisecondsUntil(deadline));
            if (polled.taken != 0 || polled.asked || polled.timedOut) return polled.taken;
            // Only a watch woke it.
            if (timeoutMs >= 0 && Clock::now() >= deadline) return 0;
            continue;
        }
        beginQueued(poller);
        AcceptWait* accepting = nullptr;
        bool reportsWaiting = false;
        {
            const std::lock_guard<std::mutex> hold(poller->lock);
            accepting = poller->accepting;
            reportsWaiting = poller->reported.first != nullptr;
        }
        HANDLE handles[3]{};
        DWORD count = 0;
        constexpr DWORD kNone = MAXIMUM_WAIT_OBJECTS;
        DWORD polledIndex = kNone;
        DWORD endedIndex = kNone;
        if (accepting != nullptr) {
            beginListenerPoll(poller, accepting);
            if (poller->listenerPoll.inFlight) {
                polledIndex = count;
                handles[count++] = poller->listenerPolled;
            }
            endedIndex = count;
            handles[count++] = accepting->ended;
        }
        const DWORD wakeIndex = count;
        handles[count++] = poller->wake;
        const DWORD ms = reportsWaiting  ? 0
                         : timeoutMs < 0 ? INFINITE
                                         : static_cast<DWORD>(millisecondsUntil(deadline));
        const DWORD result = injected(faults::Call::kWaitForReports)
                                 ? WAIT_FAILED
                                 : ::WaitForMultipleObjectsEx(count, handles, FALSE, ms, TRUE);
        if (result == WAIT_FAILED) {
            endWaiting(poller);
            return -1;
        }
        // A set event ends the wait before any routine runs: those that
        // are due run now, or a stream of arrivals would hold them back.
        if (result != WAIT_IO_COMPLETION && result != WAIT_TIMEOUT && receivesInFlight(poller)) {
            ::SleepEx(0, TRUE);
        }
        bool arrival = false;
        if (accepting != nullptr) {
            arrival = listenerPollEnded(poller) || result == WAIT_OBJECT_0 + endedIndex;
            // Set by an earlier poll, and not yet reset by a new one.
            if (!arrival && result == WAIT_OBJECT_0 + polledIndex) {
                ::ResetEvent(poller->listenerPolled);
            }
        }
        const bool asked = result == WAIT_OBJECT_0 + wakeIndex && poller->wakeAsked.exchange(false);
        const int taken = takeReports(poller, arrival, keys, capacity);
        if (taken > 0 || asked || (result == WAIT_TIMEOUT && !reportsWaiting)) return taken;
        // Only a watch woke it, or only withdrawn receives ended.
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

// Alertable: a thread that waited in a set and whose receive's cancel
// failed runs that receive's routine here, once its socket's close has
// ended it, rather than hold the record, and the set, for good.
bool waitForWake(Wakeup* wakeup, std::uint32_t milliseconds) {
    const auto deadline =
        deadlineAfter(static_cast<int>(std::min<std::uint32_t>(milliseconds, INT_MAX)));
    for (;;) {
        const DWORD result = ::WaitForSingleObjectEx(
            wakeup->semaphore, static_cast<DWORD>(millisecondsUntil(deadline)), TRUE);
        if (result != WAIT_IO_COMPLETION) return result == WAIT_OBJECT_0;
    }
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
