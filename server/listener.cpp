// The server object and its listener: start-up, start and the accept loop.
#include <algorithm>
#include <cstring>
#include <new>

#include "brellind.h"
#include "ipv4_address.h"
#include "platform.h"

namespace {

// How long the accept loop pauses when the process runs out of descriptors
// or memory: doubled after each failure in a row, reset by a success.
constexpr std::uint32_t kFirstBackoffMs = 5;
constexpr std::uint32_t kMaxBackoffMs = 1000;

class Backoff {
public:
    void pause() {
        threads::sleepMilliseconds(delayMs_);
        delayMs_ = std::min(delayMs_ * 2, kMaxBackoffMs);
    }
    void reset() { delayMs_ = kFirstBackoffMs; }

private:
    std::uint32_t delayMs_ = kFirstBackoffMs;
};

}  // namespace

Brellind::Brellind() : running(0), listenSocket(INVALID_SOCKET), bindAddress{} {
    // Once per process, however many servers it makes, from whichever thread.
    static const bool socketsStarted = (net::startup(), true);
    (void)socketsStarted;
}

bool Brellind::onRequest(SOCKET, const char*, StringMap*) { return false; }

bool Brellind::start(std::uint16_t port, const char* address) {
    const std::lock_guard<std::mutex> lock(lifecycle_);
    if (running == 1) return false;

    // An address that does not read as one is refused rather than bound as
    // all ones (the broadcast address, which Linux lets a socket bind).
    std::memset(&bindAddress, 0, sizeof bindAddress);
    if (!parseIPv4(address, &bindAddress.address)) return false;
    bindAddress.family = kAddressFamilyInet;
    bindAddress.port = net::hostToNetwork(port);

    listenSocket = net::openTcpSocket();
    if (listenSocket == INVALID_SOCKET) return false;
    if (net::bindTo(listenSocket, bindAddress) != 0 || net::listenOn(listenSocket) != 0 ||
        (acceptWait_ = net::openAcceptWait(listenSocket)) == nullptr) {
        closeListener();
        return false;
    }

    // Set before the loop starts, so that its first test already sees 1.
    running = 1;
    if (!threads::launchDetached(&Brellind::acceptLoop, this)) {
        closeListener();
        running = 0;
        return false;
    }
    return true;
}

void Brellind::stop() {
    std::unique_lock<std::mutex> lock(lifecycle_);
    if (acceptWait_ == nullptr) return;
    net::stopAccepting(acceptWait_);
    // Counted, not tested on acceptWait_: a start right after the loop's
    // end must not keep this stop waiting for the next loop.
    const std::uint64_t ended = loopsEnded_;
    loopEnded_.wait(lock, [&] { return loopsEnded_ != ended; });
}

// No handle is left behind that a later socket may come to reuse.
void Brellind::closeListener() {
    if (acceptWait_ != nullptr) net::closeAcceptWait(acceptWait_);
    acceptWait_ = nullptr;
    net::closeSocket(listenSocket);
    listenSocket = INVALID_SOCKET;
}

// The loop's last act. Closed before running drops to 0, so that a new start
// cannot have put its own socket into listenSocket yet; the port is then
// free again.
void Brellind::endListening() {
    const std::lock_guard<std::mutex> lock(lifecycle_);
    closeListener();
    running = 0;
    ++loopsEnded_;
    loopEnded_.notify_all();
}

std::uint16_t Brellind::boundPort() const { return net::localPort(listenSocket); }

std::uint32_t Brellind::acceptLoop(void* argument) {
    auto* server = static_cast<Brellind*>(argument);
    // Opened by start before it launched this thread, closed only here.
    net::AcceptWait* const wait = server->acceptWait_;
    Backoff backoff;
    while (server->running == 1) {
        net::AcceptFailure failure = net::AcceptFailure::kNone;
        const SOCKET socket = net::acceptConnection(wait, &failure);
        if (socket == INVALID_SOCKET) {
            if (failure == net::AcceptFailure::kListenerGone ||
                failure == net::AcceptFailure::kStopped) {
                break;
            }
            if (failure == net::AcceptFailure::kExhausted) backoff.pause();
            continue;
        }

        auto* connection =
            new (std::nothrow) Connection{server, socket, std::chrono::steady_clock::now()};
        if (connection == nullptr ||
            !threads::launchDetached(&Brellind::serveConnection, connection)) {
            net::closeSocket(socket);
            delete connection;
            backoff.pause();
            continue;
        }
        backoff.reset();
    }
    server->endListening();
    return 0;
}
