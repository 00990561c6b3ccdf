// SPDX-License-Identifier: MIT
// The last bytes of an answer that wait for the end of its connection's
// stream, so that both reach the client in one packet rather than two: an
// accept loop's handler writes them, the loop's close sends them, and
// should the handler run on, the waiter sends them at its next look.
#pragma once

#include <atomic>
#include <thread>

#include "platform.h"

namespace brellind::detail {

class HeldAnswer {
public:
    // The loop's thread, around its handler: the socket stays open until
    // end() has returned.
    void begin(SOCKET socket) {
        socket_ = socket;
        state_.store(kHeld, std::memory_order_release);
    }
    void end() {
        int held = kHeld;
        while (!state_.compare_exchange_weak(held, kNone, std::memory_order_acquire)) {
            held = kHeld;
            std::this_thread::yield();  // the waiter's push, one call, is under way
        }
    }

    // The waiter: sends what waits, while a handler is still on.
    void push() {
        int held = kHeld;
        if (!state_.compare_exchange_strong(held, kPushing, std::memory_order_acquire)) return;
        net::pushHeld(socket_);
        state_.store(kHeld, std::memory_order_release);
    }

private:
    enum : int { kNone, kHeld, kPushing };
    SOCKET socket_ = INVALID_SOCKET;  // set by begin, read only under kPushing
    std::atomic<int> state_{kNone};
};

}  // namespace brellind::detail
