// SPDX-License-Identifier: MIT
// Brellind: a minimal HTTP/1.1 server base class.
//
// Derive from it, override onRequest, make an object and call start. Each
// request is handled on a thread of its own, several at once: the server
// reads the request line, hands its path and query parameters to
// onRequest, answers 404 when the handler declines, and closes the
// connection. A connection that only waits (for its request, or for its
// client's close) holds no thread meanwhile.
//
// Ending a server: stop() ends the accepting, waitForConnections() waits
// until every connection it accepted is done with the object, and then it
// may be destroyed. Every derived class calls both, the wait without a
// bound, in its own destructor:
//
//     ~MySite() override {
//         stop();
//         waitForConnections(-1);
//     }
//
// By the time the base destructor runs, the derived class is gone: a
// connection still in flight would call onRequest on half an object, and
// its client would get the base class's 404 at best. A debug build of the
// library therefore aborts, with a message saying so, when a server is
// destroyed still listening or serving; a release build stops and waits
// there, which saves the base part but not the derived one. Never destroy a
// server from one of its own handlers.
//
// The library's threads are kept from one connection to the next while any
// server object lives; the destructor of the last one joins them all, so
// that no thread of the library outlives it.
//
// Signals: nothing of the library may be called from a signal handler
// (stop takes a lock). A POSIX program blocks the signals it waits for
// before its first server starts, since the library's threads keep the
// mask they started with (SIGPIPE blocked besides, so that a handler's own
// send raises none), and takes them with sigwait on a thread of its own
// (examples/signals shows it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "brellind/export.h"
#include "brellind/socket_types.h"
#include "brellind/string_map.h"

namespace brellind {

// How long a connection may take. `start` copies them: a change made while
// the server runs takes effect at its next start. Brellind names it as a
// member, so a derived class writes it unqualified.
struct TimeLimits {
    int requestMs = 30000;  // the whole request intake, from the accept
    // The intake while the server runs short of descriptors, memory or
    // threads: connections still without their request line this long
    // after the accept are cut then, to make room for the clients waiting.
    int pressureRequestMs = 1000;
    int drainIdleMs = 5000;    // closing: the longest wait for more bytes
    int drainTotalMs = 30000;  // closing: the longest wait in all
    // Sending: a window, sliding on in quarters, in which the client must
    // make progress. A client that stops taking bytes is cut between one
    // window and a quarter more after it last took any (30 to 37.5 s with
    // the defaults): what its own system takes in once the server's buffer
    // is full needs no reading, and buys it no second window.
    int sendStallMs = 30000;
    // Sending: what the client must take in each sendStallMs to count as
    // progress, so that a byte now and then cannot hold a thread for ever.
    int sendMinBytes = 16 * 1024;
};

}  // namespace brellind

class BRELLIND_API Brellind {
public:
    using StringMap = brellind::StringMap;
    using TimeLimits = brellind::TimeLimits;

    Brellind();
    // Stops the server and waits for its connections (see above).
    virtual ~Brellind();
    Brellind(const Brellind&) = delete;
    Brellind& operator=(const Brellind&) = delete;

    // Binds and listens on address:port (a dotted IPv4 address, "0.0.0.0"
    // for every interface; port 0 picks a free one) and launches the accept
    // loops. False when the server already runs or cannot listen. The
    // reason is then in errno (POSIX) or WSAGetLastError() (Windows): the
    // failed call's own (EADDRINUSE, EACCES, ...), or EINVAL for an address
    // that does not read as one and EALREADY when the server already runs
    // (WSAEINVAL and WSAEALREADY on Windows).
    bool start(std::uint16_t port, const char* address);

    // Ends the accepting: the connections the system has already accepted
    // and queued are taken, the accept loops end, the listening socket is
    // closed, running drops to 0, and stop returns once that is done; only
    // clients that come after it are refused. Every request already in is
    // served to its end: its handler is never cut. What still waits for
    // bytes gets a short grace (setStopGraceMs): a request start still
    // coming is cut at its end without an answer, as under pressure, and
    // the wait for a client's close after its answer ends then too (or one
    // grace after it begins, for an answer sent later). So a stop's
    // connections are done at most one grace after the last handler
    // returns; the handlers' own time is the one part without a bound.
    // start may be called again at once. Does nothing when the server is
    // not listening. Safe from any thread, a handler's included.
    void stop();

    // The grace stop gives what still waits for bytes: 1000 ms unless set
    // (0: none), read at each stop. A setting and not a TimeLimits field,
    // whose size the library's binary interface keeps within a version.
    void setStopGraceMs(int milliseconds);

    // Waits until every connection this server accepted has finished with
    // it: its handler has returned and its socket is closed. Call it after
    // stop, which ends the stream of new ones. True once none is left, false
    // when `timeoutMs` passed first; a negative bound waits as long as it
    // takes (each connection is bounded by `limits`, but for the time its
    // handler takes). From a handler, its own connection is not waited for.
    bool waitForConnections(int timeoutMs);

    // Answers one request. `path` and the strings in `params` point into the
    // request and are valid only during the call. Return true once answered,
    // false to decline, in which case the server answers 404. Runs on many
    // connection threads at once. The base class declines everything. A
    // handler that throws loses its connection, which ends with a reset.
    //
    // The socket is the handler's to write on, and to read what the server's
    // intake left. The intake receives up to 2048 bytes at a time until a
    // line feed or more than 1024 bytes have come, and drops what it took
    // beyond the request line: header lines or a body sent with the line are
    // gone, so only bytes the client sends later can be counted on. The
    // handler may change the socket's receive timeout and blocking mode (the
    // server's receives rest on neither), but never close it: the server
    // closes it after the handler, and a number closed early may name another
    // client's connection by then.
    //
    // On Linux the socket is blocking, with limits.drainIdleMs (where
    // positive) as its receive timeout, so a receive with nothing to read
    // fails with EAGAIN after it; a send waits until every byte is taken. Its
    // sends raise no SIGPIPE: the library's threads keep it blocked, and drop
    // one that a send raised once the handler returns. A child process a
    // handler starts inherits that mask: unblock SIGPIPE in the child
    // (posix_spawnattr_setsigmask, or sigprocmask after fork) where it relies
    // on the signal, as `yes | head` does.
    //
    // On Windows the socket is non-blocking, with no receive timeout: a
    // receive with nothing to read fails with WSAEWOULDBLOCK at once, and the
    // handler's own send may take less than it was given (send the rest in a
    // loop). sendResponse needs it left so, or a client that stops reading
    // could hold it. The thread may be an accept loop's, whose waiting
    // connections' completion routines run in its alertable waits: one of
    // the handler's own (SleepEx(ms, TRUE), WaitForSingleObjectEx) may end
    // early with WAIT_IO_COMPLETION, as it may for any other APC.
    virtual bool onRequest(SOCKET socket, const char* path, StringMap* params);

    // Answers with status 200: the status line, the headers in byte order of
    // their names, the empty line and `length` bytes of `body`. The client
    // learns where the body ends from the close that follows; on Linux the
    // last bytes may wait for that close, some 5 ms at most, so that both go
    // in one packet. Returns true.
    //
    // `headers` may be null. Its names match byte for byte: "server" is a
    // header of its own beside "Server". "Server" and "Connection" are set
    // in it to "Varnetick" and "Close" where it lacks them or holds null (a
    // value given, the empty one too, is kept); any other null value goes
    // out as the text "(null)". Since operator[] inserts what it does not
    // find, look a header up with find or count.
    bool sendResponse(SOCKET socket, const char* body, std::int32_t length, StringMap* headers);

    // The port the listening socket is bound to; useful after start(0, ...).
    std::uint16_t boundPort() const;

    // Raises this process's limit of open descriptors to its hard maximum,
    // for a program that holds thousands of connections at once (each takes
    // one). The library never changes it on its own: past 1024 descriptors,
    // code that uses select() breaks. True when the limit is now the
    // maximum; on Windows, which sets no such limit, it does nothing.
    static bool raiseOpenFileLimit();

    // For the owner to read; only the server writes them.
    // 1 while listening, 0 otherwise.
    std::atomic<std::int32_t> running;
    // INVALID_SOCKET but while listening; closed when the accepting ends.
    std::atomic<SOCKET> listenSocket;
    // The address and port (as asked: port 0 stays 0, see boundPort) that
    // the last start got as far as binding to, laid out as a sockaddr_in. It
    // is filled in before the bind, so after a start that failed there it
    // holds the address that could not be bound; all zero before any.
    brellind::SocketAddressV4 bindAddress;

    // The owner's to set; copied at start.
    TimeLimits limits;

private:
    // What the library keeps for the server: its listener and the count of
    // its connections.
    class Core;
    const std::unique_ptr<Core> core_;
};
