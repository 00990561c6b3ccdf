// SPDX-License-Identifier: MIT
// For tests of the sets' own receive calls (Windows): the zero-byte
// receive each watched socket has in flight, its cancel at an unwatch, the
// set's wait, and its poll of the listener. Where the platform's sets make
// none of them, the tests skip. Test builds only (fault injection).
#pragma once

#include "fault_injection.h"

#ifdef BRELLIND_FAULT_INJECTION
inline bool setsWaitOnReceives() { return brellind::detail::faults::setsWaitOnReceives(); }
inline int receivesHeld() { return brellind::detail::faults::receivesHeld(); }
inline constexpr char kOnlyWindowsSets[] = "only the Windows sets make these calls";

// A Windows set polls a few sockets with one WSAPoll: these tests keep
// every set on a receive per socket, however few it holds.
inline void receiveEvenForOneSocket() { brellind::detail::faults::setEverySetReceives(true); }
#endif  // BRELLIND_FAULT_INJECTION
