// SPDX-License-Identifier: MIT
// What a server keeps behind its public header: the state that start, stop
// and the accept loops share, and the count of its connections not yet
// finished, which tells when the object may be destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "brellind.h"
#include "platform.h"

// Nested in Brellind, the core would share its default visibility, and the
// shared library would export every member of it: hidden, it stays inside.
class BRELLIND_NO_EXPORT Brellind::Core {
public:
    explicit Core(Brellind& owner) : owner_(owner) {}

    bool start(std::uint16_t port, const char* address);
    void stop();
    // A negative bound waits as long as it takes.
    bool waitForConnections(int timeoutMs);
    // Neither listening nor serving: nothing of the server runs.
    bool ended();

    // The limits a send on the calling thread runs under: those of the
    // connection it serves, or the server's own fields on any other thread.
    static const TimeLimits& sendLimits(const Brellind& server);

private:
    // One accepted connection, carried from an accept loop to its thread,
    // which owns the record and the socket from then on.
    struct Connection {
        Core* core;
        SOCKET socket;
        std::chrono::steady_clock::time_point acceptedAt;
        TimeLimits limits;  // the server's, as the loop's start found them
        // Its place among the connections still in their intake, and
        // whether it was cut there; both under intakeLock_.
        Connection* older = nullptr;
        Connection* newer = nullptr;
        bool cut = false;
    };

    // Thread routines: each accept loop takes the Core, a connection's
    // thread its Connection.
    static std::uint32_t acceptLoop(void* core);
    static std::uint32_t serveConnection(void* connection);

    bool handOver(SOCKET socket);
    // Frees the accept wait and closes the listener, or only forgets it when
    // it was found gone.
    void closeListener(bool listenerGone = false);
    void endListening(bool listenerGone);
    void connectionStarted();
    // The intake's start and end on the connection's own thread. False at
    // the end when the connection was cut meanwhile to make room.
    void beginIntake(Connection& connection);
    bool endIntake(Connection& connection);
    // Called whenever a connection could not be had for want of
    // descriptors, memory or a thread: cuts the connections whose request
    // line has not come within the pressure limit.
    void makeRoom();
    // The connection's last touch of the server.
    void connectionFinished();

    // The connection the calling thread serves, if any. Other files read it
    // through serving(), defined beside it: Clang makes a file that only
    // declares a thread_local call the variable's initialisation function,
    // should one exist, and in the shared library, where the core is
    // hidden, that weak reference cannot be linked.
    static const Connection* serving();
    static thread_local const Connection* serving_;

    Brellind& owner_;

    // start, stop and the loops' end take turns under this lock, so that the
    // listening socket is closed once, by the last of its loops, and never
    // while another thread may still name it.
    std::mutex lifecycle_;
    std::condition_variable listeningEnded_;
    brellind::detail::net::AcceptWait* acceptWait_ =
        nullptr;                     // open from start to the last loop's end
    int loopsListening_ = 0;         // the loops of the current start
    bool listenerGone_ = false;      // one of them found the listener gone
    std::uint64_t startsEnded_ = 0;  // starts whose every loop has ended
    TimeLimits limits_;              // the owner's, copied by start for the loops

    // Connections accepted and not yet finished. A wait that sees none left
    // under the lock knows that no connection thread will touch the server
    // again.
    std::atomic<std::size_t> connections_{0};
    std::mutex connectionsLock_;
    std::condition_variable connectionsFinished_;

    // The connections waiting for their request line, newest first, so
    // that a server short of room can find those that hold it for nothing.
    // Costs a lock at each end of the intake, and nothing while they wait.
    std::mutex intakeLock_;
    Connection* newestIntake_ = nullptr;
};
