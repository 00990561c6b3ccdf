// SPDX-License-Identifier: MIT
#include "send_all.h"

#include <algorithm>
#include <chrono>

#include "deadline.h"

namespace brellind::detail {

namespace {

// Left by a send that gave up, for the connection's own thread: the
// response's writer cannot tell the worker, as its result is always true.
thread_local bool sendWasCut = false;

bool giveUp() {
    sendWasCut = true;
    return false;
}

// Watches a client whose socket buffer is full: what it took in the last
// window of the stall limit, looked at every quarter window. In fixed
// windows, the bytes the client's system takes in just after the buffer
// fills, which need no reading, would carry a client that never reads
// through a second window; sliding, they carry it a quarter window further
// at most. It counts what the socket took in, which is what the client took
// once the buffer is full. A system that grows the buffer does so as bytes
// are acknowledged, which for a client that does not read means those
// first bytes: the window leaves the growth behind with them.
class ProgressWindow {
public:
    explicit ProgressWindow(const TimeLimits& limits)
        : step_(std::chrono::milliseconds(std::max(limits.sendStallMs, 0)) / kSteps),
          minimum_(std::max(limits.sendMinBytes, 1)) {}

    void sent(long long bytes) { sent_ += bytes; }

    // Called whenever the buffer is full. False once a whole window has
    // passed in which the client took too little.
    bool keepsUp() {
        const Clock::time_point now = Clock::now();
        if (steps_ > 0 && now < next_) return true;
        // What it had taken a window ago; steps only ever run long, so the
        // client always had a whole window.
        long long& windowAgo = marks_[steps_ % kSteps];
        if (steps_ >= kSteps && sent_ - windowAgo < minimum_) return false;
        windowAgo = sent_;
        ++steps_;
        next_ = now + step_;
        return true;
    }

    // When to look again.
    Clock::time_point next() const { return next_; }

private:
    static constexpr int kSteps = 4;
    Clock::duration step_;
    long long minimum_;
    long long steps_ = 0;
    long long marks_[kSteps] = {};
    Clock::time_point next_{};
    long long sent_ = 0;  // since the send began
};

// Drops what a send took from the front of the pieces, and any empty pieces
// there, so that the next send starts at the first byte not yet taken.
void consume(net::Piece*& pieces, int& count, long long taken) {
    for (; count > 0; ++pieces, --count) {
        if (static_cast<unsigned long long>(taken) < pieces->length) {
            pieces->bytes += taken;
            pieces->length -= static_cast<std::size_t>(taken);
            return;
        }
        taken -= static_cast<long long>(pieces->length);
    }
}

}  // namespace

bool sendAll(SOCKET socket, net::Piece* pieces, int count, const TimeLimits& limits,
             net::SendEnd end) {
    ProgressWindow progress(limits);
    consume(pieces, count, 0);
    while (count > 0) {
        const long long sent = net::sendSome(socket, pieces, count, end);
        if (sent < 0) return giveUp();
        if (sent > 0) {
            progress.sent(sent);
            consume(pieces, count, sent);
            continue;
        }
        if (!progress.keepsUp()) return giveUp();
        net::waitUntilWritable(socket, millisecondsUntil(progress.next()));
    }
    return true;
}

bool sendAll(SOCKET socket, const char* bytes, std::size_t length, const TimeLimits& limits,
             net::SendEnd end) {
    net::Piece piece{bytes, length};
    return sendAll(socket, &piece, 1, limits, end);
}

bool takeSendCut() {
    const bool cut = sendWasCut;
    sendWasCut = false;
    return cut;
}

}  // namespace brellind::detail
