// SPDX-License-Identifier: MIT
// What the tests need of the operating system beyond the server's own
// layer: a client's sockets, guard pages, interrupting a thread, handle
// counts and limits. One implementation file per platform, as for the
// server, so that no test includes a platform header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "brellind/socket_types.h"

namespace testos {

// A socket of the test's own; the same type as the server's SOCKET.
using Socket = SOCKET;
inline constexpr Socket kNoSocket = static_cast<Socket>(-1);

// A TCP socket that sends each piece at once (no Nagle), or kNoSocket.
Socket tcpSocket();
bool connectToLoopback(Socket socket, std::uint16_t port);
// Listens on 127.0.0.1 at a port the system picks, stored in *port.
Socket listenOnLoopback(std::uint16_t* port);
// Bound to 127.0.0.1 at a port the system picks, stored in *port, and not
// listening.
Socket boundOnLoopback(std::uint16_t* port);
// Listens on every interface at `port`, as a rival program would: with
// SO_REUSEADDR, so that only a live listener can keep it out.
Socket listenOnEveryInterface(std::uint16_t port);
// True when a socket with SO_REUSEADDR can bind 127.0.0.1:port.
bool canBindWithReuse(std::uint16_t port);
void closeSocket(Socket socket);

// Both retry interrupted calls; -1 on failure, 0 from receive at the end.
long sendSome(Socket socket, const char* bytes, std::size_t length);
long receiveSome(Socket socket, char* buffer, std::size_t length);
// Above 0 when bytes (or the end, or an error) wait; 0 after `ms`.
int waitReadable(Socket socket, int ms);
void shutdownWrite(Socket socket);
// Fixes the socket's receive buffer; before connecting, so that the window
// it offers is small from the start.
void setReceiveBuffer(Socket socket, int bytes);
// Makes the coming close reset the connection instead of ending it.
void resetOnClose(Socket socket);
// Bytes the socket holds that it has not sent yet, or -1 where the
// platform cannot tell (or holds none back: Windows).
long unsentBytes(Socket socket);
// Corks the socket as a program may (TCP_CORK), or uncorks it; false where
// the platform has no cork.
bool setCork(Socket socket, bool corked);
// What a handler or a program may do to a socket of the server's: its own
// receive timeout (0: none), and whether its calls block.
bool setReceiveTimeout(Socket socket, int ms);
bool setBlocking(Socket socket, bool blocking);
// A send with no flags, as a handler of its own may write it: -1 on
// failure, and *brokenPipe then tells whether it was the broken pipe
// (EPIPE), the failure that raises SIGPIPE.
long sendWithoutFlags(Socket socket, const char* bytes, std::size_t length, bool* brokenPipe);
// Whether the platform has SIGPIPE, and whether one waits on the calling
// thread, blocked.
bool hasBrokenPipeSignal();
bool brokenPipeSignalPending();
// The calling thread's number, for a look at it from another thread.
using ThreadNumber = long;
ThreadNumber currentThreadNumber();
// Whether a SIGPIPE waits on the thread numbered `thread`, blocked, as seen
// from outside it: false, with *pending untouched, when that thread has
// ended or the platform has no such signal.
bool brokenPipeSignalPendingOn(ThreadNumber thread, bool* pending);
std::uint16_t localPort(Socket socket);
// The peer's port, 0 when the socket is not connected.
std::uint16_t peerPort(Socket socket);
// True while the handle names an open socket.
bool socketOpen(Socket socket);
// Makes a listening socket unusable from outside without closing it, so
// that a blocked accept fails; false where the platform has no such way
// (on Windows shutdown does not wake accept, and a close from outside would
// race with the owner's own).
bool breakListener(Socket listener);

// Whether a receive of the server's sockets, as it hands them to a
// handler, waits for bytes: POSIX yes (their receive timeout bounds it),
// Windows no.
bool handlerSocketsBlock();
// Whether a socket's calls block. On Windows, which keeps the mode from
// view, only a receive tells: ask only of a socket with nothing to read.
bool socketBlocks(Socket socket);
// The socket's own receive timeout in milliseconds (0: none), -1 when it
// cannot be read.
int receiveTimeoutMs(Socket socket);

// The calling thread's last socket error, as the server's callers read it:
// errno (POSIX), WSAGetLastError() (Windows).
int lastSocketError();
void setLastSocketError(int error);
// The errors a failed start leaves, in the platform's numbers.
struct StartErrors {
    int addressInUse;    // the port is another socket's
    int accessDenied;    // a port the caller has no right to bind
    int badAddress;      // an address that does not read as one
    int alreadyRunning;  // the server listens already
};
StartErrors startErrors();
// Runs `call` on a thread of its own that lacks the right to bind `port`
// (on Linux CAP_NET_BIND_SERVICE, dropped from that thread's effective set
// alone, so that no other thread of the process loses it), and waits for
// it. False, without calling it, where every program may bind the port,
// the right cannot be dropped, or the platform has no such right (Windows).
bool runWithoutTheRightToBind(std::uint16_t port, const std::function<void()>& call);

// True where a client's read after a reset reports the end of the stream
// instead of the reset (Wine does), so that tests cannot tell them apart.
bool resetsReadAsEnd();

// True under Wine, where every socket call goes through Wine's own server
// process: on a loaded machine a server's threads spend far longer between
// handlers than a test's handler may take.
bool underWine();

// Platform error numbers for failures a test injects: one accept error of
// each kind the accept loops tell apart, and a plain failure of any call.
struct AcceptErrors {
    int retryAtOnce;    // one connection failed
    int networkDown;    // the network (Windows: its whole subsystem) has failed
    int exhausted;      // out of descriptors
    int exhaustedAlso;  // exhaustion under another error: memory
    int listenerGone;   // the listening socket is unusable
    // "Not listening", which on Windows is also Wine's word for being out of
    // descriptors: exhaustion while the listener still listens where start
    // bound it, and the listener gone otherwise. 0 where the platform has
    // no such error (POSIX: EINVAL always means gone).
    int notListening;
};
AcceptErrors acceptErrors();
int plainError();

// Handles (descriptors) the process holds open now.
int openHandleCount();
// How many descriptors the process's table holds before it must grow; 0
// where the platform keeps no such table.
int descriptorTableSize();
// The limit of open descriptors; false where the platform sets none.
bool openFileLimit(std::uint64_t* soft, std::uint64_t* hard);
bool setOpenFileLimit(std::uint64_t soft);
// Lowers both the soft and the hard limit, so that not even the server's
// start-up can raise it again.
bool capOpenFiles(std::uint64_t limit);
// Threads the process runs now.
int threadCount();
// Holds the process to one of the cores it may run on, so that a server
// started meanwhile runs a single accept loop; restoreCores undoes it.
bool keepToOneCore();
void restoreCores();

// Memory by whole pages, and a page that no access may touch.
std::size_t pageSize();
char* mapPages(std::size_t bytes);
void forbidAccess(char* pages, std::size_t bytes);
void unmapPages(char* pages, std::size_t bytes);

// Interrupting a thread's blocking wait, as a signal (POSIX) or an APC
// (Windows) does.
using ThreadToken = std::uintptr_t;
ThreadToken currentThread();
void prepareInterrupts();
void interruptThread(ThreadToken thread);
// Interrupts every thread of the process but the caller's, as a signal
// that the kernel may deliver to any of them does; false where the
// platform has no such signals (Windows), and nothing is sent.
bool interruptOtherThreads();
// Blocks the interrupting signal in the calling thread's mask, and tells
// whether it is blocked; where threads have no signal mask, neither does
// anything.
void blockInterruptSignal();
bool interruptSignalBlocked();

}  // namespace testos
