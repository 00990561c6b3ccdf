#include "send_all.h"

#include <algorithm>
#include <chrono>
#include <climits>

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

    void sent(int bytes) { taken_ += bytes; }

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

}  // namespace

bool sendAll(SOCKET socket, const char* bytes, std::size_t length, const TimeLimits& limits,
             bool more) {
    ProgressWindow progress(socket, limits);
    while (length > 0) {
        const int piece = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
        const int sent = net::sendSome(socket, bytes, piece, more);
        if (sent < 0) return giveUp();
        if (sent > 0) {
            progress.sent(sent);
            bytes += sent;
            length -= static_cast<std::size_t>(sent);
            continue;
        }
        if (!progress.keepsUp()) return giveUp();
        net::waitUntilWritable(socket, millisecondsUntil(progress.end()));
    }
    return true;
}

bool takeSendCut() {
    const bool cut = sendWasCut;
    sendWasCut = false;
    return cut;
}
