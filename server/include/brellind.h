// Brellind: a minimal HTTP/1.1 server base class.
//
// Derive from it, override onRequest, make one object and call start. Every
// accepted connection is served on a thread of its own: the worker reads the
// request line, hands its path and query parameters to onRequest, answers
// 404 when the handler declines, and closes the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "brellind/socket_types.h"
#include "brellind/string_map.h"

struct BrellindAcceptWait;  // the platform's wait for connections

class Brellind;

// Carries one accepted connection from the accept loop to its thread, which
// owns the record and the socket from then on.
struct Connection {
    Brellind* server;
    SOCKET socket;
    std::chrono::steady_clock::time_point acceptedAt;
};

// How long a connection may take. Set them before start; every connection
// reads them, none changes them.
struct TimeLimits {
    int requestMs = 30000;     // the whole request intake, from the accept
    int drainIdleMs = 5000;    // closing: the longest wait for more bytes
    int drainTotalMs = 30000;  // closing: the longest wait in all
    int sendStallMs = 30000;   // sending: the longest wait without progress
    // Sending: what the client must take in each sendStallMs to count as
    // progress, so that a byte now and then cannot hold a thread for ever.
    int sendMinBytes = 16 * 1024;
};

class Brellind {
public:
    Brellind();

    // Binds and listens on address:port (a dotted IPv4 address, "0.0.0.0"
    // for every interface; port 0 picks a free one) and launches the accept
    // loop. False when the server already runs or cannot listen.
    bool start(std::uint16_t port, const char* address);

    // Ends the accept loop: it closes its listening socket, running drops to
    // 0, and stop returns once that is done. Connections already accepted
    // are served to their end, and start may be called again. Does nothing
    // when the server is not listening. Safe from any thread, a handler's
    // included.
    void stop();

    // Answers one request. `path` and the strings in `params` point into the
    // request and are valid only during the call. Return true once answered,
    // false to decline, in which case the server answers 404. Runs on many
    // connection threads at once. The base class declines everything.
    virtual bool onRequest(SOCKET socket, const char* path, StringMap* params);

    // Answers with status 200: the status line, the headers in byte order of
    // their names, the empty line and `length` bytes of `body`. "Server" and
    // "Connection" are filled in where `headers` lacks them or holds null
    // (a given map keeps them). The client learns where the body ends from
    // the close that follows. Returns true.
    bool sendResponse(SOCKET socket, const char* body, std::int32_t length, StringMap* headers);

    // The port the listening socket is bound to; useful after start(0, ...).
    std::uint16_t boundPort() const;

    // Thread routines. Their one argument is the server, or a Connection
    // whose ownership passes to the thread.
    static std::uint32_t acceptLoop(void* server);
    static std::uint32_t serveConnection(void* connection);

    // 1 while listening, 0 otherwise. Only the accept loop resets it, after
    // stop or when its listening socket can no longer accept; it then closes
    // the socket and sets it to INVALID_SOCKET, which is why the owner reads
    // both atomically.
    std::atomic<std::int32_t> running;
    std::atomic<SOCKET> listenSocket;
    SocketAddressV4 bindAddress;
    TimeLimits limits;

private:
    void closeListener();
    void endListening();

    // start, stop and the loop's end take turns under this lock, so that the
    // listening socket is closed once, by its own loop, and never while
    // another thread may still name it.
    std::mutex lifecycle_;
    std::condition_variable loopEnded_;
    BrellindAcceptWait* acceptWait_ = nullptr;  // open from start to the loop's end
    std::uint64_t loopsEnded_ = 0;

protected:
    // Servers live until the process ends; nothing destroys one through a
    // base pointer.
    ~Brellind() = default;
};
