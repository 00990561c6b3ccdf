// SPDX-License-Identifier: MIT
// Sending a whole piece despite short sends, as long as the client keeps
// taking bytes.
#pragma once

#include <cstddef>

#include "brellind.h"
#include "platform.h"

namespace brellind::detail {

// Sends every byte of the pieces, in order: each send hands on as many
// pieces as it can at once, and as many sends follow as it takes. While the
// socket's buffer is full the client must take at least limits.sendMinBytes
// in every limits.sendStallMs; when it does not, or the connection fails,
// the send gives up, returns false and marks this thread's connection as
// cut. The pieces are used up as they go. `end` as for net::sendSome.
bool sendAll(SOCKET socket, net::Piece* pieces, int count, const TimeLimits& limits,
             net::SendEnd end = net::SendEnd::kPushed);

// The same for one piece.
bool sendAll(SOCKET socket, const char* bytes, std::size_t length, const TimeLimits& limits,
             net::SendEnd end = net::SendEnd::kPushed);

// Whether a send on this thread gave up since the last call; clears the
// mark. The connection worker asks after every exchange, so that a response
// cut short ends with a reset rather than with an end of stream that the
// client would take for the whole response (responses carry no length).
bool takeSendCut();

}  // namespace brellind::detail
