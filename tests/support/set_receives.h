// SPDX-License-Identifier: MIT
// For tests of the Windows sets' own calls: the zero-byte receive each
// watched socket has in flight, its cancel at an unwatch, the set's wait,
// and its poll of the listener. No other platform makes them. Test builds
// only (fault injection).
#pragma once

#include "fault_injection.h"

#if defined(_WIN32) && defined(BRELLIND_FAULT_INJECTION)
inline constexpr bool kSetsWaitOnReceives = true;
inline int receivesHeld() { return brellind::detail::faults::receivesHeld(); }
#else
inline constexpr bool kSetsWaitOnReceives = false;
inline int receivesHeld() { return 0; }
#endif
inline constexpr char kOnlyWindowsSets[] = "only the Windows sets make these calls";

// A Windows set polls a few sockets with one WSAPoll: these tests keep
// every set on a receive per socket, however few it holds.
inline void receiveEvenForOneSocket() {
#if defined(_WIN32) && defined(BRELLIND_FAULT_INJECTION)
    brellind::detail::faults::setEverySetReceives(true);
#endif
}
