// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/test_platform.h"

namespace testos {
namespace {

// A number the kernel reports of this process, by its name in
// /proc/self/status ("Threads:"), or `otherwise` when it is not there.
int statusField(const std::string& name, int otherwise) {
    // Each line is a name, a tab and a value: for "Threads:" followed by a tab and 7, the text
    // after the name is the tab and 7, and stoi skips the tab.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name, 0) == 0) return std::stoi(line.substr(name.size()));
    }
    return otherwise;
}

// Both arguments come in host byte order, so INADDR_LOOPBACK can be passed as it is.
sockaddr_in addressOf(std::uint32_t hostAddress, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(hostAddress);
    return address;
}

// `*port` goes in as the port wanted, or 0 for one the kernel picks, and comes back as the port
// bound. On failure it keeps its value and the socket is closed.
Socket listenOn(std::uint32_t hostAddress, std::uint16_t* port, bool reuse, bool listening = true) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Has to come before bind, which is where the option counts.
    if (fd >= 0 && reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = addressOf(hostAddress, *port);
    socklen_t length = sizeof address;
    // Each step runs only if the ones before it succeeded. getsockname comes last because it
    // overwrites `address` with the port the kernel chose.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (listening && ::listen(fd, 16) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        return kNoSocket;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

Socket tcpSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Small writes leave at once instead of waiting for earlier ones to be acknowledged.
    if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// On a non-blocking socket a connect still under way also gives false, with EINPROGRESS in errno.
bool connectToLoopback(Socket socket, std::uint16_t port) {
    const sockaddr_in address = addressOf(INADDR_LOOPBACK, port);
    return ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

Socket listenOnLoopback(std::uint16_t* port) {
    *port = 0;
    return listenOn(INADDR_LOOPBACK, port, false);
}

// The port is taken but nobody listens on it, so a connect to it is refused.
Socket boundOnLoopback(std::uint16_t* port) {
    *port = 0;
    return listenOn(INADDR_LOOPBACK, port, false, false);
}

// The bound port is written back to this function's own copy: a caller that passes 0 has to ask
// localPort for it.
Socket listenOnEveryInterface(std::uint16_t port) { return listenOn(INADDR_ANY, &port, true); }

// Only a trial: the socket is closed again whatever bind answers. On Linux the option lets a bind
// pass over connections in TIME_WAIT, but not over a listening socket.
bool canBindWithReuse(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = addressOf(INADDR_LOOPBACK, port);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

void closeSocket(Socket socket) { ::close(socket); }

// May send less than `length`; the caller goes on from the count returned.
long sendSome(Socket socket, const char* bytes, std::size_t length) {
    for (;;) {
        // With MSG_NOSIGNAL a connection the peer has closed gives EPIPE instead of a SIGPIPE,
        // which by default ends the process.
        const ssize_t sent = ::send(socket, bytes, length, MSG_NOSIGNAL);
        if (sent >= 0 || errno != EINTR) return static_cast<long>(sent);
    }
}

// 0 means the peer has ended its side. A receive timeout comes back as -1, with errno set to
// EAGAIN.
long receiveSome(Socket socket, char* buffer, std::size_t length) {
    for (;;) {
        const ssize_t got = ::recv(socket, buffer, length, 0);
        if (got >= 0 || errno != EINTR) return static_cast<long>(got);
    }
}

// 1 when a read would not wait, which includes the end of the stream and errors; 0 when the time
// ran out; -1 on failure. An interrupting signal is such a failure here, not retried as in
// sendSome.
int waitReadable(Socket socket, int ms) {
    pollfd entry{socket, POLLIN, 0};
    return ::poll(&entry, 1, ms);
}

void shutdownWrite(Socket socket) { ::shutdown(socket, SHUT_WR); }

void setReceiveBuffer(Socket socket, int bytes) {
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// Lingering for zero seconds makes the later close drop unsent data and send a reset instead of an
// orderly end.
void resetOnClose(Socket socket) {
    const linger now{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

// Counts bytes not yet sent at all; those sent but not acknowledged are left out, so 0 does not
// mean that the peer has them.
long unsentBytes(Socket socket) {
    int unsent = 0;
    return ::ioctl(socket, SIOCOUTQNSD, &unsent) == 0 ? unsent : -1;
}

// While corked, the kernel holds back partial segments, for 200 ms at most; uncorking sends what
// is left.
bool setCork(Socket socket, bool corked) {
    const int on = corked ? 1 : 0;
    return ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
}

bool setReceiveTimeout(Socket socket, int ms) {
    // 1500 ms becomes 1 s and 500000 us. Zero means no timeout, not an immediate one.
    const timeval timeout{ms / 1000, (ms % 1000) * 1000};
    return ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

bool setBlocking(Socket socket, bool blocking) {
    // The flags are read first so that the others the socket carries survive the change.
    const int flags = ::fcntl(socket, F_GETFL);
    return flags != -1 &&
           ::fcntl(socket, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// Unlike sendSome, this lets SIGPIPE be raised on the calling thread, so a caller must block or
// ignore the signal to outlive a broken pipe.
long sendWithoutFlags(Socket socket, const char* bytes, std::size_t length, bool* brokenPipe) {
    for (;;) {
        const ssize_t sent = ::send(socket, bytes, length, 0);
        if (sent < 0 && errno == EINTR) continue;
        *brokenPipe = sent < 0 && errno == EPIPE;
        return static_cast<long>(sent);
    }
}

bool hasBrokenPipeSignal() { return true; }

// A signal stays pending only while it is blocked, so this tells something only on a thread that
// blocks SIGPIPE.
bool brokenPipeSignalPending() {
    sigset_t pending;
    return ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// The kernel's number for the thread, as used under /proc/self/task; it differs from the pthread
// handle that currentThread returns.
ThreadNumber currentThreadNumber() { return ::syscall(SYS_gettid); }

// The thread's own pending signals (SigPnd) and the process's (ShdPnd),
// which sigpending on that thread would report together; each a mask in
// hexadecimal whose bit n - 1 stands for signal n.
bool brokenPipeSignalPendingOn(ThreadNumber thread, bool* pending) {
    // If the thread has ended, the file does not open, no mask is read, and the function returns
    // false with `*pending` untouched.
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    // SIGPIPE is 13 on Linux, so the bit is 1 << 12, or 0x1000.
    const unsigned long long bit = 1ULL << (SIGPIPE - 1);
    int masks = 0;
    bool found = false;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
        // Both names are seven characters long, so the mask starts at 7; a mask ending in 1000 has
        // the SIGPIPE bit set.
        found = found || (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
        ++masks;
    }
    if (masks != 2) return false;
    *pending = found;
    return true;
}

std::uint16_t localPort(Socket socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

std::uint16_t peerPort(Socket socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

// Asks only whether the number is in use: one closed and since given to another file reads as open
// too.
bool socketOpen(Socket socket) { return ::fcntl(socket, F_GETFD) != -1; }

// On Linux this ends the listening, and accept then fails, while the descriptor itself stays open.
bool breakListener(Socket listener) { return ::shutdown(listener, SHUT_RDWR) == 0; }

bool handlerSocketsBlock() { return true; }

bool socketBlocks(Socket socket) {
    const int flags = ::fcntl(socket, F_GETFL);
    return flags != -1 && (flags & O_NONBLOCK) == 0;
}

int receiveTimeoutMs(Socket socket) {
    timeval timeout{};
    socklen_t length = sizeof timeout;
    if (::getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, &length) != 0) return -1;
    return static_cast<int>(timeout.tv_sec * 1000 + timeout.tv_usec / 1000);
}

int lastSocketError() { return errno; }

void setLastSocketError(int error) { errno = error; }

StartErrors startErrors() { return {EADDRINUSE, EACCES, EINVAL, EALREADY}; }

namespace {

// The calling thread's capabilities, read and set with the raw system
// calls: unlike libcap's process-wide helpers, they touch this thread alone.
struct Capabilities {
    // Version 3 splits each set over two 32-bit words, hence the array below; process number 0
    // means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};

    bool read() { return ::syscall(SYS_capget, &header, data) == 0; }
    bool write() { return ::syscall(SYS_capset, &header, data) == 0; }
    bool bindService() const {
        // The effective set is the one the kernel checks at bind. The capability's number is 10,
        // so this tests bit 0x400 of word 0.
        return (data[CAP_TO_INDEX(CAP_NET_BIND_SERVICE)].effective &
                CAP_TO_MASK(CAP_NET_BIND_SERVICE)) != 0;
    }
};

// Below this port a bind needs the right; 1024 unless the system says
// otherwise.
int firstUnprivilegedPort() {
    std::ifstream file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int port = 1024;
    // A failed parse sets `port` to 0, so the fallback is spelled out again.
    return file >> port ? port : 1024;
}

}  // namespace

// Returns true only if `call` ran. With the usual limit of 1024, port 80 qualifies and port 8080
// gives false at once. `call` must not throw: an exception leaving the thread would end the
// process.
bool runWithoutTheRightToBind(std::uint16_t port, const std::function<void()>& call) {
    if (port == 0 || port >= firstUnprivilegedPort()) return false;
    bool ran = false;
    // The thread ends with the call, taking its lowered set with it; the set
    // is put back all the same, for what the call may have started from it.
    std::thread without([&] {
        Capabilities before;
        if (!before.read()) return;
        Capabilities lowered = before;
        // Only the effective set loses the right; the permitted set keeps it, which is what allows
        // the write of `before` to restore it.
        lowered.data[CAP_TO_INDEX(CAP_NET_BIND_SERVICE)].effective &=
            ~CAP_TO_MASK(CAP_NET_BIND_SERVICE);
        if (before.bindService() && !lowered.write()) return;
        Capabilities now;
        // Read back from the kernel, so that `call` never starts while the right is still in
        // effect.
        if (!now.read() || now.bindService()) return;
        call();
        ran = true;
        if (before.bindService()) before.write();
    });
    without.join();
    return ran;
}

bool resetsReadAsEnd() { return false; }

bool underWine() { return false; }

int openHandleCount() {
    // With descriptors 0, 1 and 2 open, the directory lists four numbers and the count ends at 3.
    // A failed opendir leaves -1.
    int count = -1;  // less the one opendir takes
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        for (const dirent* entry; (entry = ::readdir(dir)) != nullptr;) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// The slots allocated in the table, not the descriptors open.
int descriptorTableSize() { return statusField("FDSize:", 0); }

bool openFileLimit(std::uint64_t* soft, std::uint64_t* hard) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
    *soft = files.rlim_cur;
    *hard = files.rlim_max;
    return true;
}

bool setOpenFileLimit(std::uint64_t soft) {
    // Read first to keep the hard limit as it is; a soft limit above it is refused.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
    files.rlim_cur = static_cast<rlim_t>(soft);
    return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

// Lowers the hard limit too, which an unprivileged process cannot raise again.
bool capOpenFiles(std::uint64_t limit) {
    const rlimit files{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

AcceptErrors acceptErrors() { return {ECONNABORTED, ENETDOWN, EMFILE, ENOMEM, EBADF, 0}; }

int plainError() { return EIO; }

int threadCount() { return statusField("Threads:", -1); }

namespace {
cpu_set_t coresBefore;
}  // namespace

// Pins the calling thread and those it starts afterwards; threads already running keep their
// cores.
bool keepToOneCore() {
    if (::sched_getaffinity(0, sizeof coresBefore, &coresBefore) != 0) return false;
    for (int core = 0; core < CPU_SETSIZE; ++core) {
        // The lowest allowed core is taken: with cores 2 and 3 allowed, core 2.
        if (!CPU_ISSET(core, &coresBefore)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        return ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
    return false;
}

// Needs an earlier keepToOneCore, which fills `coresBefore`.
void restoreCores() { ::sched_setaffinity(0, sizeof coresBefore, &coresBefore); }

std::size_t pageSize() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

char* mapPages(std::size_t bytes) {
    void* mapped =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
}

// `pages` must lie on a page boundary, and the length is rounded up to whole pages.
void forbidAccess(char* pages, std::size_t bytes) { ::mprotect(pages, bytes, PROT_NONE); }

void unmapPages(char* pages, std::size_t bytes) { ::munmap(pages, bytes); }

ThreadToken currentThread() { return static_cast<ThreadToken>(::pthread_self()); }

void prepareInterrupts() {
    struct sigaction action {};
    // An empty handler, since an ignored signal would interrupt nothing and the default action
    // would end the process.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: every blocking call sees EINTR
    ::sigaction(SIGUSR1, &action, nullptr);
}

void blockInterruptSignal() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// With no new set given, pthread_sigmask only reports the current mask.
bool interruptSignalBlocked() {
    sigset_t current;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &current);
    return sigismember(&current, SIGUSR1) == 1;
}

// Call prepareInterrupts first. A thread that blocks the signal just keeps it pending.
void interruptThread(ThreadToken thread) {
    ::pthread_kill(static_cast<pthread_t>(thread), SIGUSR1);
}

bool interruptOtherThreads() {
    DIR* const tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    const long self = ::syscall(SYS_gettid);
    while (const dirent* const task = ::readdir(tasks)) {
        // "." and ".." parse as 0, which the next line leaves out.
        const long id = std::strtol(task->d_name, nullptr, 10);
        // A thread that ended since it was listed makes the call fail, which is harmless here.
        if (id > 0 && id != self) ::syscall(SYS_tgkill, ::getpid(), id, SIGUSR1);
    }
    ::closedir(tasks);
    return true;
}

}  // namespace testos
