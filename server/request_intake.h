// SPDX-License-Identifier: MIT
// The intake rule: how much of what a client sends counts as the start of
// its request, and when to stop reading. Kept apart from the sockets, so
// that it can be fed any cut of bytes.
#pragma once

namespace brellind::detail {

inline constexpr int kRequestBuffer = 2048;  // what one receive may bring
inline constexpr int kRequestWindow = 1024;  // of which only this much counts
static_assert(kRequestBuffer - kRequestWindow >= kRequestWindow,
              "every receive must ask for at least a window's worth");

// After a receive brought `got` bytes (above 0) to buffer[held..held+got):
// the number of bytes held now, at most the window. *done says whether the
// intake is over: a line feed came among these bytes, wherever it lies, or
// more than the window has arrived in all.
int takeReceived(const char* buffer, int held, int got, bool* done);

}  // namespace brellind::detail
