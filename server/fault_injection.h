// SPDX-License-Identifier: MIT
// Making chosen platform calls fail, so that tests reach every error path
// of the server. Only a build with BRELLIND_FAULT_INJECTION (the test
// presets) has it; in every other build each check is a constant false
// that the compiler removes.
#pragma once

namespace brellind::detail {

namespace faults {

// The calls that can be made to fail.
enum class Call {
    kOpenSocket,
    kBind,
    kListen,
    kOpenAcceptWait,
    kAccept,
    // Windows: the check that an accept's listener still listens where start
    // bound it; a failure makes the listener look like another's socket.
    kListenerCheck,
    kStartThread,
    kNewWakeup,
    kConnectionRecord,
    // Memory for a request start that waits: the bytes move from the
    // serving thread's stack into a buffer of the connection's own.
    kRequestBuffer,
    kReceive,
    kSend,
    // The waiter: its set of sockets, a socket added to it and watched
    // again, its wake-up, and its thread.
    kOpenPoller,
    kWatch,
    kRewatch,
    kWakePoller,
    kStartWaiter,
    // An accept thread's own poller taking the listener.
    kWatchListener,
    // Windows: a set's poll of the listener it holds; its zero-byte
    // receive begun for a watched socket, and cancelled for an unwatched
    // one; and its wait.
    kPollListener,
    kBeginReceive,
    kCancelReceive,
    kWaitForReports,
    kCount
};

#ifdef BRELLIND_FAULT_INJECTION
// After `skip` more calls of `call` succeed, the next `times` fail (-1: every
// one), each reporting the platform error `error`.
void inject(Call call, int skip, int times, int error);

// Ends every injection.
void clear();

// True when this call of `call` is to fail; *error is then the error.
bool fails(Call call, int* error);

// How many calls of `call` there were since its last injection, failed or
// not: how often a loop tried again.
int calls(Call call);

// Whether this platform's sets begin a receive per watched socket
// (Windows), and so make the four calls above from kPollListener on.
bool setsWaitOnReceives();

// The records of the sets' receives not yet freed, in flight or reported;
// every one is freed only once the system is done with it. 0 where sets
// make no receives.
int receivesHeld();

// Windows: every set begins a receive for each socket it watches, however
// few, and never goes back to polling them, for tests of the receives' own
// paths; off again after clear.
void setEverySetReceives(bool receives);
bool everySetReceives();
#else
constexpr bool fails(Call, int*) { return false; }
#endif

}  // namespace faults

}  // namespace brellind::detail
