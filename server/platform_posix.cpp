// SPDX-License-Identifier: MIT
// POSIX sockets and threads behind platform.h.
#include "deadline.h"
#include "fault_injection.h"
#include "platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

namespace brellind::detail {

namespace {

// The platform maximum: a short accept queue overflows under a burst of
// connects, and each overflow costs the client a SYN retransmission (1 s+).
constexpr int kListenBacklog = SOMAXCONN;

// Linux grows a process's table of descriptors by doubling it as they are
// taken, and in a process with threads each growth first waits out an RCU
// grace period (tens of milliseconds on an idle virtual machine), while
// every thread that needs a descriptor past the old end waits too. A burst
// of a few hundred connections would stall the accepting at each doubling;
// the table is grown at start instead, at a cost of some 33 KiB of kernel
// memory for this many.
constexpr rlim_t kDescriptorsAhead = 4096;

// A connection thread holds a 2 KiB buffer and a small map; 256 KiB leaves
// room for a handler's own needs while thousands of threads fit in memory.
constexpr std::size_t kThreadStackBytes = std::size_t{256} * 1024;

// Waits until fd is ready for `events` or the deadline passes. Readiness
// includes errors and hang-ups, which the next call then reports.
bool waitUntilReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

// What a recv that never waits took: bytes (above 0), the end of the
// stream (0), a failure (kReceiveFailed), or nothing yet (kNothingYet).
int takeWithoutWaiting(int socket, char* buffer, int length) {
    for (;;) {
        const ssize_t got = ::recv(socket, buffer, static_cast<std::size_t>(length), MSG_DONTWAIT);
        if (got >= 0) return static_cast<int>(got);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? net::kNothingYet : net::kReceiveFailed;
    }
}

// Waits until bytes, the end or a failure have come, then takes them
// without waiting again: neither the socket's own receive timeout nor its
// blocking mode, which a handler or the listening socket may have set, can
// stretch the wait. The poll comes first: under load, a look before it
// finds the request (or the close) not there yet more often than not, and
// costs a call more then. A readiness that brought nothing would only come
// back at once: rather than spin on it, the receive fails.
int receiveOnceReady(int socket, char* buffer, int length, Clock::time_point deadline) {
    if (!waitUntilReady(socket, POLLIN, deadline)) return -1;
    const int got = takeWithoutWaiting(socket, buffer, length);
    return got >= 0 ? got : -1;
}

bool setReceiveTimeout(int socket, int ms) {
    const timeval timeout{static_cast<time_t>(ms / 1000),
                          static_cast<suseconds_t>(ms % 1000) * 1000};
    return ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

// Reports an injected failure the way the call itself would: in errno.
bool injected(faults::Call call) {
    int error = 0;
    if (!faults::fails(call, &error)) return false;
    errno = error;
    return true;
}

net::AcceptFailure classifyAcceptError(int error) {
    switch (error) {
        case EBADF:
        case EINVAL:
        case ENOTSOCK:
        case EOPNOTSUPP:
        case EFAULT:
            return net::AcceptFailure::kListenerGone;
        // Linux hands pending network errors of the new connection to
        // accept; a network that is down fails every connection after it.
        case ENETDOWN:
            return net::AcceptFailure::kNetworkDown;
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case ENETUNREACH:
            return net::AcceptFailure::kRetryNow;
        default:
            // EMFILE, ENFILE, ENOBUFS, ENOMEM, and anything unforeseen: a
            // paused retry never ends the server and never spins.
            return net::AcceptFailure::kExhausted;
    }
}

// The signal mask the thread started with, for resetThreadState.
thread_local sigset_t initialSignalMask;

sigset_t brokenPipeSignal() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    return signals;
}

// SIGPIPE is blocked in the same call that reads the mask, and counts as
// part of it from then on: the thread never unblocks it again.
void* runThread(void* slot) {
    const sigset_t brokenPipe = brokenPipeSignal();
    ::pthread_sigmask(SIG_BLOCK, &brokenPipe, &initialSignalMask);
    sigaddset(&initialSignalMask, SIGPIPE);
    threads::runSlot(static_cast<threads::ThreadSlot*>(slot));
    return nullptr;
}

}  // namespace

#ifdef BRELLIND_FAULT_INJECTION
// The sets here are epoll's: no receive per socket, and no record of one.
bool faults::setsWaitOnReceives() { return false; }

int faults::receivesHeld() { return 0; }
#endif

namespace net {

int lastError() { return errno; }

void setLastError(int error) { errno = error; }

int errorNumber(OwnError error) {
    switch (error) {
        case OwnError::kAlreadyRunning:
            return EALREADY;
        case OwnError::kBadAddress:
            return EINVAL;
        case OwnError::kNoResources:
            break;
    }
    return ENOMEM;
}

// POSIX sockets need no start-up.
void startup() {}

bool raiseOpenFileLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
    if (files.rlim_cur == files.rlim_max) return true;
    files.rlim_cur = files.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

SOCKET openTcpSocket() {
    if (injected(faults::Call::kOpenSocket)) return INVALID_SOCKET;
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// A descriptor taken at the top of the room asked for grows the table to
// it at once; closing it leaves the table as large.
void reserveDescriptors(SOCKET open) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < 2) return;
    const rlim_t highest = std::min(files.rlim_cur, kDescriptorsAhead) - 1;
    const int top = ::fcntl(open, F_DUPFD_CLOEXEC, static_cast<int>(highest));
    if (top >= 0) ::close(top);
}

int bindTo(SOCKET listener, std::uint32_t address, std::uint16_t port,
           brellind::SocketAddressV4* bound) {
    // Lets a restarted server bind while old connections sit in TIME_WAIT,
    // as Windows allows by default; a live listener still keeps its port.
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in native{};
    native.sin_family = AF_INET;
    native.sin_port = htons(port);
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
    socklen_t length = sizeof native;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&native), &length) != 0) return 0;
    return ntohs(native.sin_port);
}

}  // namespace net

// The listener is non-blocking, so that a thread that an arrival woke in
// vain (another took the connection first) finds nothing instead of
// waiting in accept. A wait of acceptConnection polls it, and looks again
// at least every kListenerCheckMs, since a listener closed from outside
// wakes no poll. The stop shuts the listening socket down, which makes
// every poll and accept, waiting or still to come, end at once, but for an
// accept that finds the process out of descriptors: Linux takes the new
// descriptor before it looks at the socket, so that accept fails with
// EMFILE, which the loops wait out as a shortage. The flag ends them all
// the same.
struct net::AcceptWait {
    int listener;
    std::atomic<bool> stopped{false};
};

namespace {

constexpr int kListenerCheckMs = 1000;

}  // namespace

namespace net {

AcceptWait* openAcceptWait(SOCKET listener) {
    if (injected(faults::Call::kOpenAcceptWait)) return nullptr;
    const int flags = ::fcntl(listener, F_GETFL);
    if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) return nullptr;
    auto* wait = new (std::nothrow) AcceptWait{listener};
    if (wait == nullptr) errno = ENOMEM;
    return wait;
}

void stopAccepting(AcceptWait* wait) {
    wait->stopped = true;
    ::shutdown(wait->listener, SHUT_RD);
}

void closeAcceptWait(AcceptWait* wait) { delete wait; }

// A socket filter that drops a segment with SYN and not ACK, the first of
// a handshake, and lets every other through: the final ACKs of handshakes
// under way still complete them. A listening TCP socket's filter sees each
// segment from its TCP header on, where the flags are byte 13.
bool holdBackNewConnections(AcceptWait* wait) {
    constexpr unsigned kFlagsOffset = 13;
    constexpr unsigned kSynAndAck = 0x12;
    constexpr unsigned kSynOnly = 0x02;
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kFlagsOffset),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kSynAndAck),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSynOnly, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0),           // dropped
        BPF_STMT(BPF_RET | BPF_K, 0xffffffff),  // kept whole
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    return ::setsockopt(wait->listener, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0;
}

SOCKET acceptWaiting(AcceptWait* wait, AcceptFailure* failure) {
    for (;;) {
        // Tested before every accept: a loop that waits out a shortage
        // would meet it again after the stop.
        if (!wait->stopped && !injected(faults::Call::kAccept)) {
            const int fd = ::accept4(wait->listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                *failure = AcceptFailure::kNone;
                return fd;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                *failure = AcceptFailure::kNoneWaiting;
                return INVALID_SOCKET;
            }
        }
        *failure = wait->stopped ? AcceptFailure::kStopped : classifyAcceptError(errno);
        return INVALID_SOCKET;
    }
}

SOCKET acceptLeftOver(AcceptWait* wait) {
    if (injected(faults::Call::kAccept)) return INVALID_SOCKET;
    const int fd = ::accept4(wait->listener, nullptr, nullptr, SOCK_CLOEXEC);
    return fd >= 0 ? fd : INVALID_SOCKET;
}

SOCKET acceptConnection(AcceptWait* wait, AcceptFailure* failure) {
    for (;;) {
        const SOCKET socket = acceptWaiting(wait, failure);
        if (*failure != AcceptFailure::kNoneWaiting) return socket;
        waitUntilReady(wait->listener, POLLIN, deadlineAfter(kListenerCheckMs));
    }
}

// Linux copies a listening socket's receive timeout to the sockets it
// accepts.
void setInheritedReceiveTimeout(SOCKET listener, int ms) { setReceiveTimeout(listener, ms); }

// A hang-up from another thread ends the poll at once: no steps.
int receive(SOCKET socket, char* buffer, int length, int timeoutMs, int) {
    if (injected(faults::Call::kReceive)) return -1;
    return receiveOnceReady(socket, buffer, length, deadlineAfter(timeoutMs));
}

int receiveAfterHandler(SOCKET socket, char* buffer, int length, int timeoutMs) {
    if (injected(faults::Call::kReceive)) return -1;
    return receiveOnceReady(socket, buffer, length, deadlineAfter(timeoutMs));
}

long long sendSome(SOCKET socket, const Piece* pieces, int count, SendEnd end) {
    if (injected(faults::Call::kSend)) return -1;
    iovec vector[kMaxPiecesPerSend];
    msghdr message{};
    message.msg_iov = vector;
    message.msg_iovlen = static_cast<std::size_t>(std::min(count, kMaxPiecesPerSend));
    for (std::size_t i = 0; i < message.msg_iovlen; ++i) {
        vector[i] = iovec{const_cast<char*>(pieces[i].bytes), pieces[i].length};
    }
    // MSG_MORE holds the last bytes short of a packet until the FIN, or
    // until pushHeld, or the system's own probe some 200 ms on.
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (end == SendEnd::kCloseFollows ? MSG_MORE : 0);
    for (;;) {
        const ssize_t sent = ::sendmsg(socket, &message, flags);
        if (sent > 0) return sent;
        if (sent == 0) return -1;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

bool waitUntilWritable(SOCKET socket, int timeoutMs) {
    return waitUntilReady(socket, POLLOUT, deadlineAfter(timeoutMs));
}

// Lifting a cork (TCP_CORK to 0) sends what waits; where the socket's user
// set one, it stays.
void pushHeld(SOCKET socket) {
    int corked = 0;
    socklen_t size = sizeof corked;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_CORK, &corked, &size) != 0 || corked != 0) return;
    ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &corked, sizeof corked);
}

void shutdownSend(SOCKET socket) { ::shutdown(socket, SHUT_WR); }

void hangUp(SOCKET socket) { ::shutdown(socket, SHUT_RDWR); }

void closeSocket(SOCKET socket) { ::close(socket); }

void abortSocket(SOCKET socket) {
    const linger now{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(socket);
}

int receiveNow(SOCKET socket, char* buffer, int length) {
    if (injected(faults::Call::kReceive)) return kReceiveFailed;
    return takeWithoutWaiting(socket, buffer, length);
}

}  // namespace net

// An epoll set and an eventfd for its wake-up. Sockets are watched one-shot,
// so that a socket closed while a copy of it stays open (a handler may have
// duplicated it) can never report again.
struct net::Poller {
    int set;
    int wakeup;
};

namespace net {

namespace {

// The wake-up's key: no socket's record lives at the poller's own address.
void* wakeKey(Poller* poller) { return poller; }

// The kernel orders a watch before the wait that reports it, whichever
// call made the watch. The thread sanitizer knows that of EPOLL_CTL_ADD
// alone, so a re-arm by a thread that hands its connection to the set
// (EPOLL_CTL_MOD) is told to it here; other builds do nothing.
#if defined(__SANITIZE_THREAD__)
#define BRELLIND_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRELLIND_THREAD_SANITIZER 1
#endif
#endif
#ifdef BRELLIND_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
void watchOrdersBeforeReports(Poller* poller) { __tsan_release(poller); }
void reportsFollowWatches(Poller* poller) { __tsan_acquire(poller); }
#else
void watchOrdersBeforeReports(Poller*) {}
void reportsFollowWatches(Poller*) {}
#endif

bool addToSet(Poller* poller, int operation, SOCKET socket, void* key) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.ptr = key;
    if (operation == EPOLL_CTL_MOD) watchOrdersBeforeReports(poller);
    return ::epoll_ctl(poller->set, operation, socket, &event) == 0;
}

}  // namespace

Poller* openPoller(Wakeable wakeable) {
    if (injected(faults::Call::kOpenPoller)) return nullptr;
    auto* poller = new (std::nothrow) Poller{::epoll_create1(EPOLL_CLOEXEC), -1};
    if (poller == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (poller->set < 0) {
        closePoller(poller);
        return nullptr;
    }
    if (wakeable == Wakeable::kNo) return poller;
    poller->wakeup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = wakeKey(poller);
    if (poller->wakeup < 0 ||
        ::epoll_ctl(poller->set, EPOLL_CTL_ADD, poller->wakeup, &event) != 0) {
        const KeptError reason;
        closePoller(poller);
        return nullptr;
    }
    return poller;
}

void closePoller(Poller* poller) {
    if (poller->set >= 0) ::close(poller->set);
    if (poller->wakeup >= 0) ::close(poller->wakeup);
    delete poller;
}

// Level-triggered and exclusive: of the pollers waiting on one listener,
// an arrival wakes one, and stays reported until it is taken. The stop's
// shut-down wakes them all.
bool watchListener(Poller* poller, AcceptWait* wait, void* key) {
    if (injected(faults::Call::kWatchListener)) return false;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = key;
    return ::epoll_ctl(poller->set, EPOLL_CTL_ADD, wait->listener, &event) == 0;
}

void unwatchListener(Poller* poller, AcceptWait* wait) {
    ::epoll_ctl(poller->set, EPOLL_CTL_DEL, wait->listener, nullptr);
}

// A socket reported before is still in the set, disarmed: it is armed again.
bool watch(Poller* poller, SOCKET socket, void* key, LastSeen lastSeen) {
    if (injected(faults::Call::kWatch)) return false;
    if (lastSeen == LastSeen::kReportedHere) {
        return addToSet(poller, EPOLL_CTL_MOD, socket, key) ||
               (errno == ENOENT && addToSet(poller, EPOLL_CTL_ADD, socket, key));
    }
    return addToSet(poller, EPOLL_CTL_ADD, socket, key) ||
           (errno == EEXIST && addToSet(poller, EPOLL_CTL_MOD, socket, key));
}

bool rewatch(Poller* poller, SOCKET socket, void* key) {
    if (injected(faults::Call::kRewatch)) return false;
    return addToSet(poller, EPOLL_CTL_MOD, socket, key);
}

void unwatch(Poller* poller, SOCKET socket) {
    ::epoll_ctl(poller->set, EPOLL_CTL_DEL, socket, nullptr);
}

bool wakePoller(Poller* poller) {
    if (injected(faults::Call::kWakePoller) || poller->wakeup < 0) return false;
    const std::uint64_t one = 1;
    for (;;) {
        if (::write(poller->wakeup, &one, sizeof one) == sizeof one) return true;
        // Full: a wake is pending already.
        if (errno == EAGAIN) return true;
        if (errno != EINTR) return false;
    }
}

int waitForReports(Poller* poller, void** keys, int capacity, int timeoutMs) {
    constexpr int kMostPerWait = 64;
    epoll_event events[kMostPerWait];
    const int most = std::min(capacity, kMostPerWait);
    // A signal ends the wait early: the next one waits only what is left,
    // so that signals coming faster than the timeout cannot hold it off.
    const Clock::time_point deadline =
        timeoutMs >= 0 ? deadlineAfter(timeoutMs) : Clock::time_point{};
    int ready = 0;
    for (;;) {
        ready = ::epoll_wait(poller->set, events, most,
                             timeoutMs >= 0 ? millisecondsUntil(deadline) : -1);
        if (ready >= 0 || errno != EINTR) break;
    }
    if (ready < 0) return -1;
    if (ready > 0) reportsFollowWatches(poller);
    int reported = 0;
    for (int i = 0; i < ready; ++i) {
        if (events[i].data.ptr == wakeKey(poller)) {
            std::uint64_t wakes = 0;
            (void)!::read(poller->wakeup, &wakes, sizeof wakes);
        } else {
            keys[reported++] = events[i].data.ptr;
        }
    }
    return reported;
}

}  // namespace net

namespace threads {

struct Thread {
    pthread_t id;
};

Thread* startThread(ThreadSlot* slot) {
    if (injected(faults::Call::kStartThread)) return nullptr;
    auto* thread = new (std::nothrow) Thread;
    if (thread == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    pthread_attr_t attributes;
    const int initialised = ::pthread_attr_init(&attributes);
    if (initialised != 0) {
        delete thread;
        errno = initialised;
        return nullptr;
    }
    ::pthread_attr_setstacksize(&attributes, kThreadStackBytes);
    const int result = ::pthread_create(&thread->id, &attributes, runThread, slot);
    ::pthread_attr_destroy(&attributes);
    if (result != 0) {
        delete thread;
        // pthread_create returns its reason rather than setting errno.
        errno = result;
        return nullptr;
    }
    return thread;
}

void joinThread(Thread* thread) {
    ::pthread_join(thread->id, nullptr);
    delete thread;
}

bool tryJoinThread(Thread* thread) {
    if (::pthread_tryjoin_np(thread->id, nullptr) != 0) return false;
    delete thread;
    return true;
}

void detachThread(Thread* thread) {
    ::pthread_detach(thread->id);
    delete thread;
}

// A semaphore: a wake costs a system call only while a thread waits, a wait
// only when no wake is pending, and the woken thread takes no lock after.
struct Wakeup {
    sem_t semaphore;
};

Wakeup* newWakeup() {
    if (injected(faults::Call::kNewWakeup)) return nullptr;
    auto* wakeup = new (std::nothrow) Wakeup;
    if (wakeup != nullptr && ::sem_init(&wakeup->semaphore, 0, 0) != 0) {
        delete wakeup;
        return nullptr;
    }
    return wakeup;
}

void freeWakeup(Wakeup* wakeup) {
    ::sem_destroy(&wakeup->semaphore);
    delete wakeup;
}

void wake(Wakeup* wakeup) { ::sem_post(&wakeup->semaphore); }

bool waitForWake(Wakeup* wakeup, std::uint32_t milliseconds) {
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        if (::sem_clockwait(&wakeup->semaphore, CLOCK_MONOTONIC, &deadline) == 0) return true;
        if (errno != EINTR) return false;
    }
}

namespace {

// Constant, and plain data: no constructor runs before it is used, and no
// destructor at exit.
pthread_mutex_t facilityLock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

void lockFacility() { ::pthread_mutex_lock(&facilityLock); }

void unlockFacility() { ::pthread_mutex_unlock(&facilityLock); }

void resetThreadState() {
    ::pthread_sigmask(SIG_SETMASK, &initialSignalMask, nullptr);
    errno = 0;
}

// A send raises SIGPIPE on its own thread, which takes it first here.
void discardBrokenPipe() {
    const sigset_t brokenPipe = brokenPipeSignal();
    const timespec now{0, 0};
    while (::sigtimedwait(&brokenPipe, nullptr, &now) < 0 && errno == EINTR) {
    }
}

void sleepMilliseconds(std::uint32_t milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

Switches switchesSoFar() {
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0) return Switches{0, 0};
    return Switches{static_cast<std::uint64_t>(usage.ru_nvcsw),
                    static_cast<std::uint64_t>(usage.ru_nivcsw)};
}

std::uint64_t currentThreadNumber() { return static_cast<std::uint64_t>(::gettid()); }

// The state Linux shows for the thread, after its name in parentheses
// (which may hold any byte, parentheses too): R while it runs or may run.
bool threadWaits(std::uint64_t number) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%llu/stat",
                  static_cast<unsigned long long>(number));
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return true;
    char stat[512];
    const ssize_t got = ::read(file, stat, sizeof stat - 1);
    ::close(file);
    if (got <= 0) return true;
    stat[got] = '\0';
    const char* const nameEnd = std::strrchr(stat, ')');
    if (nameEnd == nullptr || nameEnd[1] != ' ') return true;
    return nameEnd[2] != 'R';
}

int coresAvailable() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
    return std::max(CPU_COUNT(&cores), 1);
}

}  // namespace threads

}  // namespace brellind::detail
