// SPDX-License-Identifier: MIT
// A small blocking TCP client for talking to a server on 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "support/test_platform.h"

using namespace std::chrono_literals;

// What a client read before it stopped reading.
struct Received {
    std::string bytes;
    bool closed = false;  // the server ended its sending side (FIN)
    bool reset = false;   // the connection was reset
};

class LoopbackClient {
public:
    // Connects to 127.0.0.1:port at once.
    explicit LoopbackClient(std::uint16_t port);
    // Only makes the socket; connect later, when making one might fail.
    LoopbackClient();
    bool connectTo(std::uint16_t port);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return socket_ != testos::kNoSocket; }
    std::uint16_t localPort() const;

    // Sends all bytes; false when the connection refuses them.
    bool send(std::string_view bytes);
    // Sends one byte at a time, each in a segment of its own.
    bool sendBytewise(std::string_view bytes);

    // Offers the server a small window: call before connectTo.
    void setReceiveBuffer(int bytes);

    // Reads until the server closes its side or `limit` has passed.
    Received readToEnd(std::chrono::milliseconds limit = 5s);
    // The same, taking at most `chunk` bytes and then pausing, as a slow
    // reader does.
    Received readSlowly(std::size_t chunk, std::chrono::milliseconds pause,
                        std::chrono::milliseconds limit);
    // Reads until what came ends with `ending`, the server closes its side,
    // or `limit` has passed.
    Received readUntil(std::string_view ending, std::chrono::milliseconds limit = 5s);
    // True when nothing arrives and the connection stays open for `quiet`.
    bool staysSilent(std::chrono::milliseconds quiet);

    void shutdownWrite();
    // Closes with a reset instead of an orderly end.
    void resetAbruptly();
    void close();

private:
    testos::Socket socket_;
};

// A connected loopback TCP connection: the server's end as the server's
// accept makes it, and the client's.
class ConnectedPair {
public:
    ConnectedPair();
    ~ConnectedPair();
    ConnectedPair(const ConnectedPair&) = delete;
    ConnectedPair& operator=(const ConnectedPair&) = delete;

    SOCKET serverSide() const { return serverSide_; }
    LoopbackClient& client() { return *client_; }
    // Ends the server's side, so that the client reads to the end.
    void closeServerSide();

private:
    testos::Socket serverSide_ = testos::kNoSocket;
    std::unique_ptr<LoopbackClient> client_;
};

// True when the server ends the connection without sending a byte.
bool closesWithoutReply(LoopbackClient& client, std::chrono::milliseconds limit = 5s);

// True while the server's socket `serverSide` is open and connected to the
// client whose local port is `clientPort` (the test runs in the server's
// process, so the descriptor can be examined directly).
bool serverSocketOpen(SOCKET serverSide, std::uint16_t clientPort);

// True while the descriptor behind a server socket is open at all.
bool descriptorOpen(SOCKET serverSide);

// Waits until pred() holds, checking often; false if `limit` passes first.
template <class Predicate>
bool eventually(Predicate pred, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}
