// Sending a whole piece despite short sends, within a stall limit.
#pragma once

#include <cstddef>

#include "platform.h"

// Sends all `length` bytes, in as many sends as it takes. Gives up, and
// returns false, when the peer has gone or no byte could go for stallMs.
// `more` tells the platform that further bytes follow at once.
bool sendAll(SOCKET socket, const char* bytes, std::size_t length, int stallMs, bool more = false);
