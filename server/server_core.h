// SPDX-License-Identifier: MIT
// What a server keeps behind its public header: the state that start, stop
// and the accept loops share, and the count of its connections not yet
// finished, which tells when the object may be destroyed.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "brellind.h"
#include "deadline.h"
#include "deadline_heap.h"
#include "held_answer.h"
#include "platform.h"
#include "thread_reuse.h"

namespace brellind::detail {

// Threads in the accept loops of one listening socket: one per core the
// process may run on, up to this many. Each serves what it accepts itself
// and returns to accepting after; more loops than cores would only wake a
// sleeping thread for nearly every connection.
inline constexpr int kMostAcceptLoops = 4;

// How long a loop keeps a new connection in its own set for its request
// start, which a fast client sends within a moment of its connect; a
// slower one goes on to the waiter. Far below any grace the pressure cut
// gives, which reaches only the connections in the waiter or on threads.
inline constexpr int kOwnIntakeMs = 5;

// How long a handler may run and have waited before handlers count as
// blocking, and how long they count so after the last one seen: meanwhile
// the loops hand every request to a thread of its own. A handler that
// waits on anything (a sleep, a lock, a send to a slow client) would hold
// its loop, and with it the accepting; one that only computes, or was only
// preempted, does not.
inline constexpr int kBlockingHandlerMs = 1;
inline constexpr int kHandlersBlockForMs = 100;

// How long, after a stop, the connections it leaves may still wait for
// bytes, unless the owner sets another grace: a client that has sent
// nothing, as a browser's preconnect, must not hold a stop for the whole
// request limit.
inline constexpr int kDefaultStopGraceMs = 1000;

}  // namespace brellind::detail

// Nested in Brellind, the core would share its default visibility, and the
// shared library would export every member of it: hidden, it stays inside.
class BRELLIND_NO_EXPORT Brellind::Core {
public:
    explicit Core(Brellind& owner) : owner_(owner) {}

    // 0 once listening; otherwise the reason, as a platform error number.
    int start(std::uint16_t port, const char* address);
    void stop();
    void setStopGraceMs(int milliseconds) { stopGraceMs_.store(std::max(milliseconds, 0)); }
    // A negative bound waits as long as it takes.
    bool waitForConnections(int timeoutMs);
    // Neither listening nor serving: nothing of the server runs.
    bool ended();
    // Waits until every accept loop thread of the server has ended: the
    // last step of each touches the server, whatever other servers live.
    void waitForLoopThreads();
    // Ends and frees the waiter, once the last connection has closed.
    void endWaiter();

    // The limits a send on the calling thread runs under: those of the
    // connection it serves, or the server's own fields on any other thread.
    static const TimeLimits& sendLimits(const Brellind& server);

    // Where an accept loop serves the connection of `socket` inline, the
    // record for the last bytes of its answer, which may wait for the close
    // (the waiter sends them should the handler run on); null elsewhere,
    // where they go at once.
    static brellind::detail::HeldAnswer* heldAnswer(SOCKET socket);

private:
    using Clock = brellind::detail::Clock;

    // One accepted connection: its socket, its limits, and where it waits.
    // Whichever thread holds it (an accept loop serving it, a connection
    // thread, or the waiter) owns the record and the socket.
    struct Connection {
        Connection(Core* server, SOCKET accepted, std::uint64_t acceptedStart,
                   const TimeLimits& serverLimits)
            : core(server),
              socket(accepted),
              start(acceptedStart),
              acceptedAt(Clock::now()),
              limits(serverLimits) {}

        Core* const core;
        const SOCKET socket;
        const std::uint64_t start;  // the start whose listener it came from
        const Clock::time_point acceptedAt;
        const TimeLimits limits;  // the server's, as the loop's start found them
        // The request start received so far, once its first bytes came.
        std::unique_ptr<char[]> request;
        int held = 0;
        bool requestIn = false;  // complete: its thread need not wait for more
        // Its place among the connections still in their intake, and
        // whether it was cut there; both under intakeLock_.
        Connection* older = nullptr;
        Connection* newer = nullptr;
        bool cut = false;
        // In the waiter, or in the set of the accept loop that accepted it:
        // what it waits for, when the wait ends, and when the drain ends in
        // all; the deadline and its place under the lock of that set.
        bool draining = false;
        Clock::time_point deadline{};
        Clock::time_point drainEnd{};
        bool drainGraced = false;  // begun after a stop, and bounded by its grace
        std::size_t heapIndex = brellind::detail::DeadlineHeap<Connection>::kNotIn;
        // The poller whose report last took it out of its set: the socket
        // stays in that poller until unwatched, so a watch there again is a
        // re-arm. Only a guess, kept by whichever thread owns the record.
        const brellind::detail::net::Poller* reportedBy = nullptr;

        // How long a drain waits for the client's next bytes, from now: the
        // idle limit, within the drain's end.
        Clock::time_point nextDrainDeadline() const {
            return std::min(brellind::detail::deadlineAfter(limits.drainIdleMs), drainEnd);
        }
    };

    // A connection's one owner holds it by this handle, which moves from the
    // accept through the sets and threads that hold it in turn; dropping it
    // closes the socket and forgets the connection. In a set, in a list of
    // ready ones or on its way to a thread, it is held by a plain pointer,
    // which the next owner takes up again.
    struct EndConnection {
        void operator()(Connection* connection) const;
    };
    using OwnedConnection = std::unique_ptr<Connection, EndConnection>;

    // Connections that wait for bytes, each with its deadline: their request
    // start's, or after the answer their client's close. The waiter holds
    // one for the server, and each accept loop one of its own. The set only
    // keeps them and tells what came; what becomes of a connection then is
    // for the set's owner to decide. Any thread may keep a connection in a
    // set that can be woken; the rest is for the thread that waits on it,
    // or for another while that thread cannot wait (its owner's lock).
    class WaitSet {
    public:
        // What a report brought. kWaiting: the connection waits on, watched
        // again; after any other, it has left the set.
        enum class Report {
            kWaiting,
            kRequestIn,   // its whole request start
            kClosed,      // the client's close or a failure: the wait is over
            kNotWatched,  // it waits on, but the set could not watch it again
            kNoMemory     // no buffer for its request start
        };

        WaitSet() = default;
        WaitSet(const WaitSet&) = delete;
        WaitSet& operator=(const WaitSet&) = delete;

        bool open(brellind::detail::net::Wakeable wakeable);
        // Once no thread waits on it; the sockets stay open.
        void close();
        bool isOpen() const { return poller_ != nullptr; }
        bool empty();

        // The set takes the connection; it gives it back when it cannot
        // (no room, or no wake where one was needed). A deadline before the
        // current wait's end wakes that wait.
        OwnedConnection keep(OwnedConnection connection, Clock::time_point deadline);
        // What a report on a connection of the set brought; after any but
        // kWaiting the connection has left the set, and is the caller's.
        Report take(Connection& connection, char* scratch);
        // The first connection whose deadline has passed by `now` (any, at
        // Clock::time_point::max()), out of the set and unwatched; null when
        // none has.
        OwnedConnection takeDue(Clock::time_point now);
        // Brings a connection's deadline to now, so that the wait ends it
        // at once (a cut); false when it is not in this set.
        bool bringDue(Connection& connection);
        // Brings every connection `which` picks due now; for the set's own
        // thread, whose next look ends them.
        template <typename Which>
        void bringDueWhere(Which which) {
            const std::lock_guard<std::mutex> lock(lock_);
            waits_.bringForward(Clock::now(), which);
        }

        // How long the next wait may last: until the earliest deadline, or
        // `latest`; -1 for no bound. Notes it, for keep and bringDue.
        int nextWaitMs(Clock::time_point latest);
        int wait(void** keys, int capacity, int timeoutMs);
        bool wake();
        bool holdListener(brellind::detail::net::AcceptWait* wait, void* key);
        void dropListener(brellind::detail::net::AcceptWait* wait);

    private:
        brellind::detail::net::Poller* poller_ = nullptr;
        bool wakeable_ = false;
        std::mutex lock_;
        brellind::detail::DeadlineHeap<Connection> waits_;
        Clock::time_point wakesAt_ = Clock::time_point::max();
    };

    // One accept loop: made by the thread that launches it, and freed by
    // the loop's own thread at its end. Its own set of sockets holds the
    // listener, the connections it accepted while their request start
    // comes, for a moment, and those it has served while their drains
    // last, so that one thread accepts, serves and closes a connection with
    // no hand-over. Where the set cannot be had, the loop accepts as a
    // plain blocking wait and its connections wait in the waiter.
    struct AcceptLoop {
        AcceptLoop(Core* server, std::uint64_t startServed) : core(server), start(startServed) {}

        Core* const core;
        const std::uint64_t start;  // the start whose loops it joined
        // The loop's own while it does not serve a handler; the waiter takes
        // it to move the waits of a loop whose handler has blocked.
        std::mutex lock;
        // Its intakes and drains, and the intakes whose request start is
        // in, for it to serve in the order they came in; under the lock. A
        // connection is in one of them at most.
        WaitSet waits;
        brellind::detail::DeadlineHeap<Connection> ready;
        // When its current handler began, in Clock ticks; 0 between them.
        std::atomic<Clock::rep> servingSince{0};
        // Its thread, for the waiter to tell a handler that waits from one
        // that runs (or is preempted) long; set by the thread at its start.
        std::atomic<std::uint64_t> thread{0};
        // The answer its handler writes, for the waiter to send on should
        // the handler run long.
        brellind::detail::HeldAnswer answer;
        // Out of descriptors or memory: the listener is out of its set until
        // then, and its own connections are still served. Its own.
        Clock::time_point acceptsAgainAt{};
        // The loops of the server, under loopsLock_.
        AcceptLoop* older = nullptr;
        AcceptLoop* newer = nullptr;
    };

    // Thread routines: an accept loop takes its AcceptLoop, the waiter the
    // Core, a connection's thread its Connection.
    static std::uint32_t acceptLoop(void* loop);
    static std::uint32_t serveConnection(void* connection);
    static std::uint32_t waiterLoop(void* core);
    static std::uint32_t drainConnection(void* connection);

    // The accept loops (accept_loop.cpp): their wait, their intakes and
    // drains, and the waiter's watch over them.
    // Under lifecycle_: a loop of the current start, with its own set.
    bool launchLoop();
    void openOwnSet(AcceptLoop& loop);
    // Waits in the loop's own set. True when the listener may hold a
    // connection.
    bool awaitArrival(AcceptLoop& loop, void** reports, char* scratch);
    // Takes the listener out of the loop's set for `ms`, or sleeps that
    // long where the loop has no set; the next awaitArrival after it puts
    // the listener back.
    void pauseAccepting(AcceptLoop& loop, std::uint32_t ms);
    bool resumeAccepting(AcceptLoop& loop);
    void takeOwnReport(AcceptLoop& loop, Connection* connection, char* scratch);
    // The next intake whose request start came in the loop's set, if any.
    static OwnedConnection takeReady(AcceptLoop& loop);
    void serveElsewhere(OwnedConnection connection);
    // A request start a loop holds in `buffer`, to a thread of its own.
    void handOff(OwnedConnection connection, const char* buffer, int held);
    // Whether handlers block now: the accept loops then hand every request
    // to a thread of its own instead of serving it, so that no handler
    // holds up the accepting. Each handler seen blocking keeps it so for
    // a while longer.
    bool handlersBlock() const;
    void handlerBlocked(Clock::time_point now);
    void noteBlocking(Clock::time_point began, const brellind::detail::threads::Switches& before);
    void expireOwnWaits(AcceptLoop& loop);
    // Keeps a served connection's drain in the loop's own set, under the
    // loop's lock; gives it back when the set cannot take it.
    OwnedConnection keepDrain(AcceptLoop& loop, OwnedConnection connection,
                              Clock::time_point deadline);
    // Every wait of the loop to the waiter. Under the loop's lock, or once
    // the loop is no longer listed.
    void handOverWaits(AcceptLoop& loop);
    void handOverDrain(OwnedConnection connection);
    void listLoop(AcceptLoop& loop);
    void unlistLoop(AcceptLoop& loop);
    // A loop thread's last touch of the server.
    void loopThreadEnded();
    // A loop begins a handler: the waiter, asleep, is woken to watch it.
    void beginServing(AcceptLoop& loop);
    // The waiter's look at the loops: moves the waits of those whose
    // handler has run past the stall limit, and starts one more loop when
    // every loop's has, or when every loop serves and cores are left. How
    // long until the next look is due: soon while any loop serves, else
    // none (-1).
    int watchOverLoops();
    void startRelief();
    // No thread for a relief loop: the connections queued on the listener
    // are accepted here, to wait in the waiter, or to be closed, with room
    // made, when no thread can be had for them either. Under lifecycle_.
    void acceptForTheLoops();
    // The stop's part: what the listener holds queued is accepted before
    // its close, to wait in the waiter as any other; how many were. Under
    // lifecycle_.
    int acceptQueuedAtStop();
    // An accepted socket to the waiter; false when no record could be had
    // (the socket is closed then, and room made).
    bool takeQueued(SOCKET socket, std::uint64_t start);

    // The accept loops' start and end (listener.cpp).
    OwnedConnection admit(SOCKET socket, std::uint64_t start);
    void leaveAccepting();
    bool rejoinAccepting(std::uint64_t start);
    // Frees the accept wait and closes the listener, or only forgets it when
    // it was found gone.
    void closeListener(bool listenerGone = false);
    int abandonStart(int error);
    void endListening(bool listenerGone);
    void listeningEnded();
    void connectionStarted();
    // The connection's last touch of the server.
    void connectionFinished();

    // A connection's own steps (connection_worker.cpp). takeFirstBytes is
    // the accept loop's look at a new connection: it gives the connection
    // back, its request start in `buffer` and *held, when that is in, and
    // otherwise leaves it to the loop's set, the waiter, a thread or the
    // close.
    OwnedConnection takeFirstBytes(OwnedConnection connection, char* buffer, int* held,
                                   AcceptLoop& loop);
    void waitForRequest(OwnedConnection connection);
    // Runs a thread routine that takes the connection; gives it back when
    // no thread can be had.
    static OwnedConnection launch(brellind::detail::threads::Routine routine,
                                  OwnedConnection connection);
    // One look at a waiting connection's request start, never waiting: its
    // bytes go to a buffer of its own, taken with the first of them.
    enum class IntakeStep { kMore, kComplete, kEnded, kNoMemory };
    static IntakeStep receiveIntake(Connection* connection);
    // Gives the connection a buffer of its own for its request start,
    // holding the `held` bytes of `bytes`, so that it can wait anywhere.
    // False when no memory is left for it.
    static bool keepRequestStart(Connection& connection, const char* bytes, int held);
    // Moves the request start the connection holds into `buffer`; the
    // number of bytes.
    static int takeHeldRequest(Connection* connection, char* buffer);
    // Answers and closes in order. An accept loop serving inline passes
    // itself: whether it rejoins its start's loops is settled before the
    // last touch of the connection, whose end may free the server. True
    // when it rejoined.
    bool serve(OwnedConnection connection, char* buffer, int held, AcceptLoop* loop);
    // After the answer: closes at once when the client's close is in, else
    // leaves the wait for it to the loop that rejoined (if any), the
    // waiter, or a thread of its own when neither can take it (this one,
    // unless it is an accept loop).
    void closeInOrder(OwnedConnection connection, char* buffer, AcceptLoop* rejoined,
                      bool mayWaitHere);
    // After the answer: true once the client's close (or a failure) has
    // come, reading and dropping what it sent before.
    static bool clientHasClosed(SOCKET socket, char* scratch, int reads);
    // What a drain reads of a client in one report before it turns to the
    // other sockets.
    static constexpr int kDrainReadsPerReport = 4;
    // Closes the socket and forgets the connection; finish only forgets it,
    // after a reset has closed the socket.
    static void endConnection(OwnedConnection connection);
    void finish(Connection* connection);

    // The waiter (waiter.cpp): one thread per server that holds every
    // connection waiting for bytes but those an accept loop keeps. When
    // waiter_.keep fails, the caller waits on a thread of its own.
    bool startWaiter();
    void takeReport(Connection* connection, char* scratch);
    void expireWaits();
    void dropRequest(OwnedConnection connection);

    // The intake list and pressure relief (pressure_relief.cpp). False at
    // the end when the connection was cut meanwhile to make room.
    void beginIntake(Connection& connection);
    bool endIntake(Connection& connection);
    // Called whenever a connection could not be had for want of
    // descriptors, memory or a thread: cuts the connections whose request
    // line has not come within the pressure limit.
    void makeRoom();

    // The stop's grace (stop_grace.cpp). After a stop, the connections of
    // its start (and those before) wait for bytes until the grace's end at
    // the latest: a request start still coming is cut then, as under
    // pressure, and a drain ended; a drain that begins later lasts one
    // grace at most. A handler is never cut.
    void beginStopGrace(std::uint64_t start);
    bool isStopped(const Connection& connection) const;
    // When the waiter is to end the grace: Clock::time_point::max() once it
    // has, or before any stop.
    Clock::time_point stopGraceCutAt() const;
    // The waiter, at every turn: ends the grace once it is over.
    void endStopGraceWhenDue();
    // The latest end of a wait for the connection's request start, and of a
    // drain beginning now, the stop's grace counted.
    Clock::time_point intakeEnd(const Connection& connection) const;
    void beginDrain(Connection& connection) const;
    // Whether a drain begun before the stop is past its grace.
    bool drainPastGrace(const Connection& connection) const;

    // The connection the calling thread serves, if any. The variable behind
    // it has internal linkage in connection_worker.cpp: a thread_local
    // member would be a global name of its own (mingw's __emutls_v. one)
    // that could clash with a user's, and Clang makes a file that only
    // declares a thread_local call its initialisation function, a weak
    // reference the shared library, where the core is hidden, cannot link.
    static const Connection* serving();

    Brellind& owner_;

    // start, stop and the loops' end take turns under this lock, so that the
    // listening socket is closed once, by the last of its loops, and never
    // while another thread may still name it.
    std::mutex lifecycle_;
    std::condition_variable listeningEnded_;
    brellind::detail::net::AcceptWait* acceptWait_ =
        nullptr;  // open from start to the last loop's end
    // The threads in the accept loops of the current start; one that serves
    // a connection itself leaves them meanwhile, and stop does not wait
    // for it. Written under the lock; read without it where a glance will do.
    std::atomic<int> loopsListening_{0};
    bool stopping_ = false;          // stop was called; the loops end
    std::uint64_t startsBegun_ = 0;  // a serving loop rejoins only its own start
    bool listenerGone_ = false;      // one of them found the listener gone
    std::uint64_t startsEnded_ = 0;  // starts whose every loop has ended
    int acceptLoops_ = 1;            // how many loops accept at once
    // The cores the process may run on, as the last start found them: the
    // most loops the waiter starts for handlers that keep every loop busy.
    std::atomic<int> cores_{1};
    TimeLimits limits_;  // the owner's, copied by start for the loops

    // The accept loops, newest first, for the waiter's watch over them,
    // and how many loop threads were launched and have not ended yet.
    std::mutex loopsLock_;
    AcceptLoop* newestLoop_ = nullptr;
    int loopThreads_ = 0;
    std::condition_variable loopThreadsEnded_;
    // Until when handlers count as blocking, in Clock ticks (handlersBlock).
    std::atomic<Clock::rep> handlersBlockUntil_{0};
    // Whether the waiter watches the loops: asleep, it is woken by the next
    // handler a loop begins; it sleeps only after a look in which none had
    // begun one since the last.
    static constexpr int kWatchAsleep = 0;
    static constexpr int kWatching = 1;
    static constexpr int kHandlerBegun = 2;
    std::atomic<int> watchState_{kWatchAsleep};

    // Connections accepted and not yet finished. A wait that sees none left
    // under the lock knows that no connection thread will touch the server
    // again.
    std::atomic<std::size_t> connections_{0};
    std::mutex connectionsLock_;
    std::condition_variable connectionsFinished_;

    // The stop's grace: its length, settable at any time; the newest start
    // a stop has ended and when its grace ends, in Clock ticks; whether the
    // waiter has still to end it.
    std::atomic<int> stopGraceMs_{brellind::detail::kDefaultStopGraceMs};
    std::atomic<std::uint64_t> stoppedStart_{0};
    std::atomic<Clock::rep> stopGraceEnd_{0};
    std::atomic<bool> stopGraceCutDue_{false};

    // The connections waiting for their request line, newest first, so
    // that a server short of room can find those that hold it for nothing.
    // Costs a lock at each end of the intake, and nothing while they wait.
    std::mutex intakeLock_;
    Connection* newestIntake_ = nullptr;

    // The waiter: its set and its thread, from the first start to the
    // destructor.
    WaitSet waiter_;
    std::mutex waiterLock_;
    std::condition_variable waiterEnded_;
    bool waiterRunning_ = false;
    bool waiterEnding_ = false;
};
