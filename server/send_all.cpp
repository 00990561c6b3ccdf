#include "send_all.h"

#include <algorithm>
#include <chrono>

#include "deadline.h"

namespace {

// Left by a send that gave up, for the connection's own thread: the
// response's writer cannot tell the worker, as its result is always true.
thread_local bool sendWasCut = false;

bool giveUp() {
    sendWasCut = true;
    return false;
}

// Watches a client whose socket buffer is full: what it took in each
// window of the stall limit. It counts what the socket let go (its unsent
// bytes falling) and, where the platform cannot tell those, what the socket
// took in, which is what the client took once the buffer is full.
class ProgressWindow {
public:
    ProgressWindow(SOCKET socket, const TimeLimits& limits)
        : socket_(socket),
          length_(std::chrono::milliseconds(std::max(limits.sendStallMs, 0))),
          minimum_(std::max(limits.sendMinBytes, 1)) {}

    void sent(long long bytes) { taken_ += bytes; }

    // Called whenever the buffer is full. False once a whole window has
    // passed in which the client took too little.
    bool keepsUp() {
        const Clock::time_point now = Clock::now();
        if (open_ && now < end_) return true;
        const long long unsent = net::unsentBytes(socket_);
        if (open_) {
            if (unsent >= 0 && unsentAtStart_ >= 0) taken_ += unsentAtStart_ - unsent;
            if (taken_ < minimum_) return false;
        }
        open_ = true;
        end_ = now + length_;
        unsentAtStart_ = unsent;
        taken_ = 0;
        return true;
    }

    Clock::time_point end() const { return end_; }

private:
    SOCKET socket_;
    Clock::duration length_;
    long long minimum_;
    bool open_ = false;
    Clock::time_point end_{};
    long long unsentAtStart_ = -1;
    long long taken_ = 0;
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

bool sendAll(SOCKET socket, net::Piece* pieces, int count, const TimeLimits& limits) {
    ProgressWindow progress(socket, limits);
    consume(pieces, count, 0);
    while (count > 0) {
        const long long sent = net::sendSome(socket, pieces, count);
        if (sent < 0) return giveUp();
        if (sent > 0) {
            progress.sent(sent);
            consume(pieces, count, sent);
            continue;
        }
        if (!progress.keepsUp()) return giveUp();
        net::waitUntilWritable(socket, millisecondsUntil(progress.end()));
    }
    return true;
}

bool sendAll(SOCKET socket, const char* bytes, std::size_t length, const TimeLimits& limits) {
    net::Piece piece{bytes, length};
    return sendAll(socket, &piece, 1, limits);
}

bool takeSendCut() {
    const bool cut = sendWasCut;
    sendWasCut = false;
    return cut;
}
