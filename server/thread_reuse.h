// SPDX-License-Identifier: MIT
// The thread facility: runs each routine at once on a thread of its own,
// reusing threads whose routine has returned.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brellind::detail {

namespace threads {

// A thread routine takes one pointer and returns its exit code.
using Routine = std::uint32_t (*)(void* argument);

// Runs routine(argument) at once on a thread that no other routine is
// using: one whose routine has returned and that is parked waiting for the
// next, or else a new one. Nothing is queued, and the caller never joins
// the thread: the facility does (see releaseThreads). Only while the
// caller holds the facility (retainThreads). False when no thread could be
// had, or nobody holds the facility; the argument is then still the
// caller's.
bool launchDetached(Routine routine, void* argument);

// The facility's users: every server object holds it from its construction
// to the end of its destruction, from any thread. The first user makes it.
// When the last one lets go, every thread of the facility is woken and
// joined and all the facility holds is freed before the call returns, so
// that none of it outlives the last server (a library that is unloaded
// then leaves no thread running in its code, and no memory); a later user
// makes it anew. Call releaseThreads only once no routine launched under
// the hold can still be running anything but its return.
void retainThreads();
void releaseThreads();

// How long a thread parks after its routine before it ends, unless set;
// for tests of the hand-over, which put it back after. Kept from one life
// of the facility to the next.
inline constexpr std::uint32_t kDefaultParkMs = 5000;
void setParkMilliseconds(std::uint32_t milliseconds);

// How many threads are parked now, and how many the facility runs in all
// (parked or not), 0 while nobody holds it; for tests of the hand-over.
std::size_t parkedThreadCount();
std::size_t liveThreadCount();

}  // namespace threads

}  // namespace brellind::detail
