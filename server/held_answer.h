// SPDX-License-Identifier: MIT
// The last bytes of an answer that wait for the end of its connection's
// stream, so that both reach the client in one packet rather than two: an
// accept loop's handler writes them, the loop's close sends them, and
// should the handler run on once its answer is out, the waiter sends them
// at its next look.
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
        state_.store(kAnswering, std::memory_order_release);
    }
    void end() {
        int state = state_.load(std::memory_order_acquire);
        for (;;) {
            if (state == kPushing) {
                std::this_thread::yield();  // the waiter's one call
                state = state_.load(std::memory_order_acquire);
            } else if (state_.compare_exchange_weak(state, kNone, std::memory_order_acquire)) {
                return;
            }
        }
    }

    // The handler's thread, once a send has left bytes held: from now on
    // the waiter may send them. A send under way is never pushed, which
    // would only take the socket from it.
    void bytesHeld() {
        int answering = kAnswering;
        state_.compare_exchange_strong(answering, kHeld, std::memory_order_release);
    }

    // The waiter: sends what is held, while the handler is still on.
    void push() {
        int held = kHeld;
        if (!state_.compare_exchange_strong(held, kPushing, std::memory_order_acquire)) return;
        net::pushHeld(socket_);
        state_.store(kAnswering, std::memory_order_release);
    }

private:
    enum : int { kNone, kAnswering, kHeld, kPushing };
    SOCKET socket_ = INVALID_SOCKET;  // set by begin, read only under kPushing
    std::atomic<int> state_{kNone};
};

}  // namespace brellind::detail
