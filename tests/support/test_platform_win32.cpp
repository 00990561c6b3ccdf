// SPDX-License-Identifier: MIT
// Before windows.h, which would otherwise bring in the older winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <climits>

#include "support/test_platform.h"

namespace testos {
namespace {

// The server starts Winsock when its first object is made; a test may open
// sockets before that, so the client side starts it too (it counts).
const bool socketsStarted = [] {
    // Runs once, during static initialization, and asks for Winsock 2.2.
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

// Winsock takes an int of bytes per call, while size_t is 64 bits wide on
// 64-bit Windows: one call hands on at most INT_MAX, and callers loop.
int callLength(std::size_t length) {
    // The minimum is taken before the cast: 3221225472 bytes become 2147483647, where a plain cast
    // would turn negative.
    return static_cast<int>(std::min<std::size_t>(length, INT_MAX));
}

sockaddr_in addressOf(u_long hostAddress, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(port);
    address.sin_addr.s_addr = ::htonl(hostAddress);
    return address;
}

// As on POSIX, `*port` takes the port wanted, or 0, and returns the one bound, and is left alone
// on failure.
Socket listenOn(u_long hostAddress, std::uint16_t* port, bool reuse, bool listening = true) {
    (void)socketsStarted;
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, 0);
    const BOOL on = TRUE;
    if (socket != INVALID_SOCKET && reuse) {
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                     sizeof on);
    }
    sockaddr_in address = addressOf(hostAddress, *port);
    int length = sizeof address;
    // SOCKET is unsigned, so failure is told by INVALID_SOCKET and not by a negative value. A
    // socket that fails at a later step is closed before returning.
    if (socket == INVALID_SOCKET ||
        ::bind(socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (listening && ::listen(socket, 16) != 0) ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (socket != INVALID_SOCKET) ::closesocket(socket);
        return kNoSocket;
    }
    *port = ::ntohs(address.sin_port);
    return socket;
}

}  // namespace

Socket tcpSocket() {
    (void)socketsStarted;
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, 0);
    const BOOL on = TRUE;
    if (socket != INVALID_SOCKET) {
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                     sizeof on);
    }
    return socket;
}

bool connectToLoopback(Socket socket, std::uint16_t port) {
    const sockaddr_in address = addressOf(INADDR_LOOPBACK, port);
    return ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

Socket listenOnLoopback(std::uint16_t* port) {
    *port = 0;
    return listenOn(INADDR_LOOPBACK, port, false);
}

// Skips listen, so the port is held while connections to it are refused.
Socket boundOnLoopback(std::uint16_t* port) {
    *port = 0;
    return listenOn(INADDR_LOOPBACK, port, false, false);
}

Socket listenOnEveryInterface(std::uint16_t port) { return listenOn(INADDR_ANY, &port, true); }

// On Windows the option lets a socket share a port with another that set it too, even one that
// listens, so true does not prove the port unused.
bool canBindWithReuse(std::uint16_t port) {
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, 0);
    const BOOL on = TRUE;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    const sockaddr_in address = addressOf(INADDR_LOOPBACK, port);
    const bool bound =
        ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::closesocket(socket);
    return bound;
}

void closeSocket(Socket socket) { ::closesocket(socket); }

long sendSome(Socket socket, const char* bytes, std::size_t length) {
    for (;;) {
        const int sent = ::send(socket, bytes, callLength(length), 0);
        // Winsock keeps its errors apart from errno. A failed send returns -1, as on POSIX, and
        // the capped count fits the 32-bit long.
        if (sent >= 0 || ::WSAGetLastError() != WSAEINTR) return sent;
    }
}

long receiveSome(Socket socket, char* buffer, std::size_t length) {
    for (;;) {
        const int got = ::recv(socket, buffer, callLength(length), 0);
        if (got >= 0 || ::WSAGetLastError() != WSAEINTR) return got;
    }
}

// Gives 1 when a read would not wait, 0 when the time ran out and -1 on failure.
int waitReadable(Socket socket, int ms) {
    WSAPOLLFD entry{};
    entry.fd = socket;
    entry.events = POLLRDNORM;
    return ::WSAPoll(&entry, 1, ms);
}

void shutdownWrite(Socket socket) { ::shutdown(socket, SD_SEND); }

void setReceiveBuffer(Socket socket, int bytes) {
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                 sizeof bytes);
}

void resetOnClose(Socket socket) {
    // On with zero seconds: closing the socket then resets the connection and discards unsent
    // data.
    linger now{};
    now.l_onoff = 1;
    now.l_linger = 0;
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&now), sizeof now);
}

// The same value the POSIX version gives when its query fails.
long unsentBytes(Socket) { return -1; }

bool setCork(Socket, bool) { return false; }

bool setReceiveTimeout(Socket socket, int ms) {
    // Windows takes this option as a plain count of milliseconds, not as a timeval; 0 means no
    // timeout.
    const DWORD timeout = static_cast<DWORD>(ms);
    return ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                        sizeof timeout) == 0;
}

bool setBlocking(Socket socket, bool blocking) {
    // The control asks for the opposite of `blocking`: a nonzero value makes calls return at once.
    u_long nonBlocking = blocking ? 0 : 1;
    return ::ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

// Makes a single attempt, without the retry in sendSome, and may send only part of `bytes`.
long sendWithoutFlags(Socket socket, const char* bytes, std::size_t length, bool* brokenPipe) {
    *brokenPipe = false;  // no such signal
    return ::send(socket, bytes, callLength(length), 0);
}

bool hasBrokenPipeSignal() { return false; }

bool brokenPipeSignalPending() { return false; }

ThreadNumber currentThreadNumber() { return static_cast<ThreadNumber>(::GetCurrentThreadId()); }

// Leaves the output untouched; false means that the question cannot be answered, as when the POSIX
// version finds no such thread.
bool brokenPipeSignalPendingOn(ThreadNumber, bool*) { return false; }

std::uint16_t localPort(Socket socket) {
    sockaddr_in address{};
    int length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ::ntohs(address.sin_port);
}

std::uint16_t peerPort(Socket socket) {
    sockaddr_in address{};
    int length = sizeof address;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ::ntohs(address.sin_port);
}

// Any open socket can tell its type, so a failure here means the handle is no longer one.
bool socketOpen(Socket socket) {
    int type = 0;
    int length = sizeof type;
    return ::getsockopt(socket, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0;
}

// False tells the caller that the listener was left working.
bool breakListener(Socket) { return false; }

bool underWine() {
    // Only looks up a module already loaded and takes no reference, so there is nothing to free.
    // Wine's ntdll exports the function asked for next.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool handlerSocketsBlock() { return false; }

// A peek that would wait fails at once on a socket that does not block.
bool socketBlocks(Socket socket) {
    // The peek leaves the byte in place. Call it with nothing waiting to be read: data already
    // there makes either kind of socket read as blocking. On a blocking socket without a receive
    // timeout, it waits until data or the end arrives.
    char byte = 0;
    return ::recv(socket, &byte, 1, MSG_PEEK) != SOCKET_ERROR ||
           ::WSAGetLastError() != WSAEWOULDBLOCK;
}

int receiveTimeoutMs(Socket socket) {
    DWORD timeout = 0;
    int length = sizeof timeout;
    if (::getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout), &length) !=
        0) {
        return -1;
    }
    // Already in milliseconds, so no conversion is needed; 0 means that no timeout is set.
    return static_cast<int>(timeout);
}

int lastSocketError() { return ::WSAGetLastError(); }

void setLastSocketError(int error) { ::WSASetLastError(error); }

// The Winsock counterparts of the POSIX codes, in the same order.
StartErrors startErrors() { return {WSAEADDRINUSE, WSAEACCES, WSAEINVAL, WSAEALREADY}; }

// Windows reserves no ports for a right of their own.
bool runWithoutTheRightToBind(std::uint16_t, const std::function<void()>&) { return false; }

bool resetsReadAsEnd() { return underWine(); }

// Counts kernel handles of every kind, not just sockets, so only the difference between two calls
// says something about sockets.
int openHandleCount() {
    DWORD count = 0;
    return ::GetProcessHandleCount(::GetCurrentProcess(), &count) ? static_cast<int>(count) : -1;
}

AcceptErrors acceptErrors() {
    return {WSAECONNRESET, WSAENETDOWN, WSAEMFILE, WSAENOBUFS, WSAENOTSOCK, WSAEINVAL};
}

int plainError() { return WSAENETDOWN; }

int descriptorTableSize() { return 0; }

// False leaves both outputs unset, so the caller must check it before reading them.
bool openFileLimit(std::uint64_t*, std::uint64_t*) { return false; }

bool setOpenFileLimit(std::uint64_t) { return false; }

bool capOpenFiles(std::uint64_t) { return false; }

int threadCount() {
    // A thread snapshot covers the whole system whatever process number is given, hence the owner
    // check in the loop.
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more;
         more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
    }
    ::CloseHandle(snapshot);
    return count;
}

namespace {
// Filled by keepToOneCore and read by restoreCores, which therefore has to come second.
DWORD_PTR coresBefore = 0;
}  // namespace

// Pins the whole process, running threads included, where the POSIX version pins the calling
// thread.
bool keepToOneCore() {
    DWORD_PTR system = 0;
    if (!::GetProcessAffinityMask(::GetCurrentProcess(), &coresBefore, &system)) return false;
    // Keeps just the lowest set bit: for 1100 the negation ends in 0100, and the two share only
    // 0100.
    const DWORD_PTR lowest = coresBefore & (~coresBefore + 1);
    return lowest != 0 && ::SetProcessAffinityMask(::GetCurrentProcess(), lowest) != 0;
}

void restoreCores() { ::SetProcessAffinityMask(::GetCurrentProcess(), coresBefore); }

std::size_t pageSize() {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwPageSize;
}

// Reserves and commits in one call, so the pages can be used at once; they start zeroed, and
// failure gives null as on POSIX.
char* mapPages(std::size_t bytes) {
    return static_cast<char*>(
        ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void forbidAccess(char* pages, std::size_t bytes) {
    // VirtualProtect fails without a place to store the old protection, even though nothing reads
    // it here.
    DWORD previous = 0;
    ::VirtualProtect(pages, bytes, PAGE_NOACCESS, &previous);
}

// MEM_RELEASE demands a size of 0 and frees the whole region, so `pages` must be exactly what
// mapPages returned.
void unmapPages(char* pages, std::size_t) { ::VirtualFree(pages, 0, MEM_RELEASE); }

ThreadToken currentThread() { return ::GetCurrentThreadId(); }

// Nothing to install: the APC that interruptThread queues brings its own function.
void prepareInterrupts() {}

// An APC runs only when its thread waits alertably; a wait that is not
// alertable must simply go on.
void blockInterruptSignal() {}

bool interruptSignalBlocked() { return false; }

// Its work is done by being run at all: an alertable wait returns once an APC has run.
void CALLBACK doNothing(ULONG_PTR) {}

void interruptThread(ThreadToken thread) {
    // Queueing an APC needs this access right. The handle is null when the number no longer names
    // a thread, and the call then does nothing.
    const HANDLE handle = ::OpenThread(THREAD_SET_CONTEXT, FALSE, static_cast<DWORD>(thread));
    if (handle == nullptr) return;
    ::QueueUserAPC(doNothing, handle, 0);
    ::CloseHandle(handle);
}

// Windows has no signals that land on any thread.
bool interruptOtherThreads() { return false; }

}  // namespace testos
