// The only door to the operating system's sockets and threads.
//
// Everything else in the server reaches the network and threads through
// these functions, so no other file includes a platform header. Each platform
// has one implementation file (platform_posix.cpp, platform_win32.cpp); the
// build picks one. The functions give Windows Sockets' results everywhere.
#pragma once

#include <cstdint>

#include "brellind/socket_types.h"

struct BrellindAcceptWait;

inline constexpr std::uint16_t kAddressFamilyInet = 2;

namespace net {

// Starts the socket library for the process; call once. On POSIX it also
// raises the soft limit of open files to the hard limit, so that thousands of
// connections can be open at once.
void startup();

std::uint16_t hostToNetwork(std::uint16_t value);

// A new TCP socket, or INVALID_SOCKET.
SOCKET openTcpSocket();

// 0 on success. A port that only connections in TIME_WAIT still use can be
// bound again; a port another listening socket holds cannot, and no other
// program can take this one over while it is bound.
int bindTo(SOCKET listener, const SocketAddressV4& address);

// 0 on success. The backlog is the platform's maximum.
int listenOn(SOCKET listener);

// The local port of a bound socket in host byte order, 0 if unknown.
std::uint16_t localPort(SOCKET socket);

// Waits for connections on one listening socket, and lets another thread
// end that wait for good. Each platform defines it. Its name lies outside
// this namespace so that brellind.h can hold a pointer to one without
// bringing in this header.
using AcceptWait = ::BrellindAcceptWait;

// Prepares a listening socket for acceptConnection; null when it cannot.
// The socket stays the caller's.
AcceptWait* openAcceptWait(SOCKET listener);

// Ends the wait of acceptConnection, now or at its next call, for good.
// Safe from any thread while the wait is open.
void stopAccepting(AcceptWait* wait);

// Frees the wait; the listening socket stays open.
void closeAcceptWait(AcceptWait* wait);

// Why accept gave no connection, so the caller knows what to do next.
enum class AcceptFailure {
    kNone,          // a connection was accepted
    kRetryNow,      // one connection failed (reset, aborted, refused by a filter)
    kExhausted,     // out of descriptors or memory: wait, then retry
    kListenerGone,  // the listening socket is closed, shut down or not listening
    kStopped        // stopAccepting was called
};

// Blocks until a connection arrives. INVALID_SOCKET on failure, with the
// reason in *failure. The connection's socket is ready for receive and
// sendSome.
SOCKET acceptConnection(AcceptWait* wait, AcceptFailure* failure);

// Waits at most timeoutMs for bytes. The number received (above 0), 0 when
// the peer has closed its sending side, below 0 on failure or time-out.
// `waitFirst` waits before the first try, which saves a call where bytes
// are rarely there yet.
int receive(SOCKET socket, char* buffer, int length, int timeoutMs, bool waitFirst = false);

// Hands as many of the bytes to the socket as it takes now, without
// waiting. The number taken (above 0), 0 when its buffer is full, below 0
// when the connection has failed. Never raises a signal. `more` says that
// further bytes follow at once, so the platform may hold this piece back
// to share a packet with them.
int sendSome(SOCKET socket, const char* bytes, int length, bool more);

// Waits at most timeoutMs until the socket takes bytes again (or has
// failed, which the next send reports). False after the time-out.
bool waitUntilWritable(SOCKET socket, int timeoutMs);

// The bytes the socket holds that the peer has not acknowledged yet, or -1
// where the platform does not tell.
long long unsentBytes(SOCKET socket);

// Ends the sending direction; the receiving one stays open.
void shutdownSend(SOCKET socket);

void closeSocket(SOCKET socket);

// Closes with a reset, so that the peer's read fails instead of seeing the
// end of the stream: for a response that was cut short.
void abortSocket(SOCKET socket);

}  // namespace net

namespace threads {

// A thread routine takes one pointer and returns its exit code.
using Routine = std::uint32_t (*)(void* argument);

// Runs routine(argument) at once on a thread that no other routine is
// using: one whose routine has returned and that is parked waiting for the
// next, or else a new one. Nothing is queued and nothing is joined. False
// when no thread could be had; the argument is then still the caller's.
// The same for every platform (thread_reuse.cpp), on top of startThread.
bool launchDetached(Routine routine, void* argument);

// How long a thread parks after its routine before it ends (5 s unless
// set); for tests of the hand-over.
void setParkMilliseconds(std::uint32_t milliseconds);

// Runs routine(argument) on a new detached thread of the operating system.
// False when none could be started; the argument is then still the caller's.
bool startThread(Routine routine, void* argument);

// Puts the calling thread back as it started: its signal mask (POSIX) and
// its error numbers, so that a routine leaves nothing behind for the next
// one on the same thread.
void resetThreadState();

void sleepMilliseconds(std::uint32_t milliseconds);

}  // namespace threads
