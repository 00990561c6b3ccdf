// SPDX-License-Identifier: MIT
// Deadlines for the waits of a connection: the worker, the sender and the
// platform layer all count time the same way.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>

namespace brellind::detail {

using Clock = std::chrono::steady_clock;

// `milliseconds` after `from`; a negative count is taken as 0.
inline Clock::time_point deadlineAfter(int milliseconds, Clock::time_point from = Clock::now()) {
    return from + std::chrono::milliseconds(std::max(milliseconds, 0));
}

// Whole milliseconds left until `deadline`, rounded up; 0 once it has passed.
inline int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// A time as one number, for an atomic, and back.
inline Clock::rep ticksOf(Clock::time_point time) { return time.time_since_epoch().count(); }
inline Clock::time_point timeOfTicks(Clock::rep ticks) {
    return Clock::time_point(Clock::duration(ticks));
}

}  // namespace brellind::detail
