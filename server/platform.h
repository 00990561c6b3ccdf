// SPDX-License-Identifier: MIT
// The only door to the operating system's sockets and threads.
//
// Everything else in the server reaches the network and threads through
// these functions, so no other file includes a platform header. Each platform
// has one implementation file (platform_posix.cpp, platform_win32.cpp); the
// build picks one. The functions give Windows Sockets' results everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "brellind/socket_types.h"

namespace brellind::detail {

namespace net {

// The calling thread's last socket error: errno (POSIX), WSAGetLastError()
// (Windows). The calls a start makes leave their failure's reason there:
// opening, binding and listening on a socket, openAcceptWait, openPoller
// and startThread.
int lastError();
void setLastError(int error);

// Failures of the server's own that it reports as a last error, each
// given the platform's number for it.
enum class OwnError {
    kAlreadyRunning,  // EALREADY, WSAEALREADY
    kBadAddress,      // EINVAL, WSAEINVAL
    // ENOMEM, WSA_NOT_ENOUGH_MEMORY: memory or a thread that could not be
    // had, where nothing gave a reason.
    kNoResources
};
int errorNumber(OwnError error);

// Keeps the calling thread's last error across a clean-up after a failure,
// whose own calls may overwrite it.
class KeptError {
public:
    KeptError() : error_(lastError()) {}
    ~KeptError() { setLastError(error_); }
    KeptError(const KeptError&) = delete;
    KeptError& operator=(const KeptError&) = delete;

private:
    const int error_;
};

// Starts the socket library for the process; call once.
void startup();

// Raises the soft limit of open descriptors to the hard limit. True when it
// is the hard limit now, or the platform sets none.
bool raiseOpenFileLimit();

// A new TCP socket, or INVALID_SOCKET.
SOCKET openTcpSocket();

// Makes room for a burst of connections in the process's table of
// descriptors, within its limit, ahead of them; `open` is any open socket.
void reserveDescriptors(SOCKET open);

// Binds to an IPv4 address (network byte order) and a port (host byte
// order), and stores the address as bound in *bound; 0 on success. A port
// that only connections in TIME_WAIT still use can be bound again; a port
// another listening socket holds cannot, and no other program can take this
// one over while it is bound.
int bindTo(SOCKET listener, std::uint32_t address, std::uint16_t port,
           brellind::SocketAddressV4* bound);

// 0 on success. The backlog is the platform's maximum.
int listenOn(SOCKET listener);

// The local port of a bound socket in host byte order, 0 if unknown.
std::uint16_t localPort(SOCKET socket);

// Waits for connections on one listening socket, and lets another thread
// end that wait for good. Each platform defines it.
struct AcceptWait;

// Prepares a bound, listening socket for acceptConnection (Windows notes
// the address it listens at); null when it cannot, with the reason as the
// last error. The socket stays the caller's, who closes it only after
// every call of acceptConnection on the wait has returned for good.
AcceptWait* openAcceptWait(SOCKET listener);

// Ends the wait of acceptConnection, now or at its next call, for good, in
// every thread that waits. Safe from any thread while the wait is open.
void stopAccepting(AcceptWait* wait);

// Before a stop: the listener answers no new connection attempt, while
// those under way complete and queue, so that none completes between the
// stop's last accept and its shut-down. A client held back so tries again
// a second later and finds the listener closed: refused, with nothing
// taken. False where the platform cannot (Windows).
bool holdBackNewConnections(AcceptWait* wait);

// Frees the wait; the listening socket stays open.
void closeAcceptWait(AcceptWait* wait);

// Why accept gave no connection, so the caller knows what to do next.
enum class AcceptFailure {
    kNone,         // a connection was accepted
    kRetryNow,     // one connection failed (reset, aborted, refused by a filter)
    kExhausted,    // out of descriptors or memory: wait, then retry
    kNetworkDown,  // the network has failed: wait, then retry; nothing is short of room
    // The listening socket is closed, shut down, not listening, or (Windows)
    // not listening at the address it was opened with. Its number may name
    // another's socket by now: the caller must not close it.
    kListenerGone,
    kStopped,     // stopAccepting was called
    kNoneWaiting  // acceptWaiting found no connection queued
};

// Blocks until a connection arrives; any number of threads may wait on one
// wait, and each connection is taken as soon as one of them is free.
// INVALID_SOCKET on failure, with the reason in *failure. After kStopped
// every further call fails the same way at once, and on Windows so does
// every call after kListenerGone, in whichever thread met it first. The
// connection's socket is ready for receive and sendSome.
SOCKET acceptConnection(AcceptWait* wait, AcceptFailure* failure);

// Takes a connection already queued on the wait's listener, never
// waiting: INVALID_SOCKET with kNoneWaiting when none is; otherwise as
// acceptConnection.
SOCKET acceptWaiting(AcceptWait* wait, AcceptFailure* failure);

// After stopAccepting, once no loop accepts: takes a connection still
// queued on the listener, never waiting, so that the close resets none the
// system had accepted. INVALID_SOCKET once none is (any failure ends it).
// On POSIX the stop's shut-down already ended the queue, which the stop
// takes first (acceptWaiting); Windows leaves the listener open until its
// close, and connections arrive until then.
SOCKET acceptLeftOver(AcceptWait* wait);

// Lets the sockets accepted from `listener` take `ms` as their own receive
// timeout, where the platform passes one on, so that a handler's own
// blocking receive is bounded. Before listenOn: a connection takes the
// listener's options as the system completes its handshake. The server's
// waits never rest on it.
void setInheritedReceiveTimeout(SOCKET listener, int ms);

// Waits at most timeoutMs for bytes of the request, on a socket that only
// the server has used since its accept. The number received (above 0), 0
// when the peer has closed its sending side, below 0 on failure or
// time-out. Whatever receive timeout or blocking mode the socket took from
// the listening socket, the wait is a poll with the deadline. Where a
// hang-up from another thread cannot end a wait (Windows), it looks at the
// socket again every stepMs (none when 0 or below).
int receive(SOCKET socket, char* buffer, int length, int timeoutMs, int stepMs);

// The same on a socket a handler has had, which may have set its receive
// timeout and blocking mode in any way: bytes are taken only once a poll
// with the deadline says they have come, which neither can stretch.
int receiveAfterHandler(SOCKET socket, char* buffer, int length, int timeoutMs);

// Bytes to send, one piece of a gathered send.
struct Piece {
    const char* bytes;
    std::size_t length;
};

// The most pieces one sendSome hands on; the caller sends the rest after.
inline constexpr int kMaxPiecesPerSend = 64;

// How the bytes of a send leave. kCloseFollows: the sending direction ends
// next, so the last bytes short of a whole packet may wait in the socket for
// that end and go with it, one packet where there would be two (pushHeld
// sends them sooner); platforms that cannot hold them send them at once.
enum class SendEnd { kPushed, kCloseFollows };

// Hands as many bytes of the pieces, in their order, to the socket as it
// takes now, in one call and without waiting: at most kMaxPiecesPerSend
// pieces, and at least one byte in all. The number taken (above 0), 0 when
// its buffer is full, below 0 when the connection has failed. Never raises
// a signal.
long long sendSome(SOCKET socket, const Piece* pieces, int count, SendEnd end);

// Sends what a kCloseFollows send left waiting on the socket now, unless
// the socket's user has corked it: those bytes then wait for its uncork, as
// it asked.
void pushHeld(SOCKET socket);

// Waits at most timeoutMs until the socket takes bytes again (or has
// failed, which the next send reports). False after the time-out.
bool waitUntilWritable(SOCKET socket, int timeoutMs);

// Ends the sending direction; the receiving one stays open.
void shutdownSend(SOCKET socket);

// Ends both directions of a connection that another thread serves. A
// receive that thread waits in sees the end of the stream at once, or at
// the end of its current step (receive's stepMs) where the platform cannot
// wake it. The socket stays open, for that thread to close.
void hangUp(SOCKET socket);

void closeSocket(SOCKET socket);

// What receiveNow takes: bytes (above 0), the end of the stream (0), a
// failure (kReceiveFailed), or nothing yet (kNothingYet).
inline constexpr int kReceiveFailed = -1;
inline constexpr int kNothingYet = -2;

// Takes what has come, never waiting, whatever blocking mode a handler has
// left the socket in.
int receiveNow(SOCKET socket, char* buffer, int length);

// A set of sockets that one thread waits on until bytes, the end of the
// stream or a failure come to any of them: the waiter's. Each platform
// defines it.
struct Poller;

// Whether a set can be woken from another thread. One that only its own
// thread fills, and whose waits end by themselves (an accept loop's), needs
// no wake-up, which saves it a descriptor on Linux.
enum class Wakeable { kYes, kNo };

// A new, empty set, with its wake-up where asked; null when none can be
// had, with the reason as the last error.
Poller* openPoller(Wakeable wakeable = Wakeable::kYes);

// Frees the set once its waiting thread has ended; the sockets in it stay
// open.
void closePoller(Poller* poller);

// Where the caller last saw a socket. A socket this set reported stays in
// it, watched no more, until unwatched or closed; watching it there again
// then takes one call instead of two. A wrong guess costs that call, never
// a report.
enum class LastSeen { kElsewhere, kReportedHere };

// Adds a socket for one report: once reported, it is watched no more until
// rewatch, or until watch again. `key` comes back with the report. Any
// thread may call it while another waits; the wait takes the socket in at
// once. False when the set has no room (the system's limit, or memory):
// the socket is then not watched at all.
bool watch(Poller* poller, SOCKET socket, void* key, LastSeen lastSeen = LastSeen::kElsewhere);

// Watches a reported socket again. Only the waiting thread.
bool rewatch(Poller* poller, SOCKET socket, void* key);

// Takes a socket that was not reported out of the set, before it is
// closed: a copy of it a handler kept open could still report it. Only the
// waiting thread, or another while that thread is not waiting and cannot
// start to (the two taking turns under a lock of their own).
void unwatch(Poller* poller, SOCKET socket);

// Ends the current wait, or the next one, at once. False when the wake
// could not be sent, or the set has no wake-up. Any thread.
bool wakePoller(Poller* poller);

// Waits until sockets are reported, a wake comes, or timeoutMs pass (no
// bound when below 0). Stores up to `capacity` reported keys and returns
// how many; 0 after a wake or the time-out, below 0 when the wait failed.
int waitForReports(Poller* poller, void** keys, int capacity, int timeoutMs);

// Puts the wait's listener into the poller for good, beside its sockets:
// `key` is reported at each wait for as long as a connection is queued, and
// once the wait has been stopped, so that a thread can accept and look
// after its own sockets in one wait. Any number of pollers may hold one
// listener; Linux wakes one waiting poller per arrival, Windows every one,
// and those that find nothing get kNoneWaiting from acceptWaiting. A
// listener closed from outside reports nothing: the waits must end now and
// then for acceptWaiting to find it gone. False when the poller cannot hold
// it. Before the poller's first wait, from any thread.
bool watchListener(Poller* poller, AcceptWait* wait, void* key);

// Takes the listener out of the poller again, so that a thread that must
// not accept for a while (out of descriptors) can still wait for its own
// sockets; watchListener puts it back. Only the waiting thread, between
// its waits.
void unwatchListener(Poller* poller, AcceptWait* wait);

// Closes with a reset, so that the peer's read fails instead of seeing the
// end of the stream: for a response that was cut short.
void abortSocket(SOCKET socket);

}  // namespace net

namespace threads {

// What a thread of the thread facility waits on: the routine handed to it
// and its wake-up. Defined by the facility (thread_reuse.cpp).
struct ThreadSlot;

// The facility's side of a new thread: runs the routines handed to the
// slot until the thread retires.
void runSlot(ThreadSlot* slot);

// A thread of the operating system, which the facility joins. Each platform
// defines it.
struct Thread;

// Starts a thread of the operating system that runs runSlot(slot); null
// when none could be started, with the reason as the last error. Where the
// platform has SIGPIPE, the thread keeps it blocked from its start, as it
// keeps the rest of its mask: a handler's own send to a client that has
// gone raises it, and by default it ends the whole process.
Thread* startThread(ThreadSlot* slot);

// Waits until the thread has ended, then frees it.
void joinThread(Thread* thread);

// Joins and frees the thread if it has ended; false, leaving it as it is,
// when it still runs. Never waits.
bool tryJoinThread(Thread* thread);

// Lets the thread end on its own, unjoined, and frees the handle.
void detachThread(Thread* thread);

// A counted wake-up between two threads: each wait takes one wake, sent
// before the wait began or while it lasts. The thread facility keeps one
// per thread slot while it lives.
struct Wakeup;

// A new wake-up with no wake pending; null when none can be had.
Wakeup* newWakeup();

// Frees the wake-up once no thread waits on it or can still wake it.
void freeWakeup(Wakeup* wakeup);

void wake(Wakeup* wakeup);

// True once a wake is taken; false when `milliseconds` pass first.
bool waitForWake(Wakeup* wakeup, std::uint32_t milliseconds);

// The one lock of the thread facility's static state: made before any code
// runs and never destroyed, so that it still works while the process ends,
// whatever order statics are destroyed in and on whichever thread.
void lockFacility();
void unlockFacility();

// Puts the calling thread back as it started: its signal mask (POSIX) and
// its error numbers, so that a routine leaves nothing behind for the next
// one on the same thread.
void resetThreadState();

// Takes the SIGPIPE a send raised on the calling thread, if any, where the
// platform has one: blocked, it would wait there for whatever handler
// comes next and unblocks it.
void discardBrokenPipe();

void sleepMilliseconds(std::uint32_t milliseconds);

// How often the calling thread has given up its core so far: of its own
// accord (it waited, as a sleep, a lock or a blocking call does), and
// preempted. Where the platform keeps no such count (Windows), every call
// counts one wait more and no preemption, so that any long run counts as
// one that waited.
struct Switches {
    std::uint64_t waited;
    std::uint64_t preempted;
};
Switches switchesSoFar();

// The calling thread's number in the process, for threadWaits.
std::uint64_t currentThreadNumber();

// Whether that thread is asleep in a wait now, rather than running or
// ready to run. True where the platform cannot tell (Windows).
bool threadWaits(std::uint64_t number);

// The cores the process may run on (its affinity), at least 1.
int coresAvailable();

}  // namespace threads

}  // namespace brellind::detail
