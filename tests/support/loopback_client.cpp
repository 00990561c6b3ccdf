// SPDX-License-Identifier: MIT
#include "loopback_client.h"

#include "platform.h"
#include "support/test_platform.h"

using namespace brellind::detail;

LoopbackClient::LoopbackClient() : socket_(testos::tcpSocket()) {}

LoopbackClient::LoopbackClient(std::uint16_t port) : LoopbackClient() { connectTo(port); }

bool LoopbackClient::connectTo(std::uint16_t port) {
    if (!connected()) return false;
    if (testos::connectToLoopback(socket_, port)) return true;
    close();
    return false;
}

LoopbackClient::~LoopbackClient() { close(); }

std::uint16_t LoopbackClient::localPort() const { return testos::localPort(socket_); }

bool LoopbackClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const long sent = testos::sendSome(socket_, bytes.data(), bytes.size());
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

bool LoopbackClient::sendBytewise(std::string_view bytes) {
    for (char byte : bytes) {
        if (!send(std::string_view(&byte, 1))) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void LoopbackClient::setReceiveBuffer(int bytes) { testos::setReceiveBuffer(socket_, bytes); }

Received LoopbackClient::readToEnd(std::chrono::milliseconds limit) {
    return readSlowly(64 * 1024, 0ms, limit);
}

Received LoopbackClient::readSlowly(std::size_t chunk, std::chrono::milliseconds pause,
                                    std::chrono::milliseconds limit) {
    Received result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string buffer(chunk, '\0');
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return result;
        if (testos::waitReadable(socket_, static_cast<int>(left.count())) <= 0) continue;
        const long got = testos::receiveSome(socket_, buffer.data(), chunk);
        if (got > 0) {
            result.bytes.append(buffer.data(), static_cast<std::size_t>(got));
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
        } else if (got == 0) {
            result.closed = true;
            return result;
        } else {
            result.reset = true;
            return result;
        }
    }
}

Received LoopbackClient::readUntil(std::string_view ending, std::chrono::milliseconds limit) {
    Received result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (result.bytes.size() < ending.size() ||
           result.bytes.compare(result.bytes.size() - ending.size(), ending.size(), ending) != 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return result;
        if (testos::waitReadable(socket_, static_cast<int>(left.count())) <= 0) continue;
        const long got = testos::receiveSome(socket_, buffer, sizeof buffer);
        if (got <= 0) {
            (got == 0 ? result.closed : result.reset) = true;
            return result;
        }
        result.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return result;
}

bool LoopbackClient::staysSilent(std::chrono::milliseconds quiet) {
    return testos::waitReadable(socket_, static_cast<int>(quiet.count())) == 0;
}

void LoopbackClient::shutdownWrite() { testos::shutdownWrite(socket_); }

void LoopbackClient::resetAbruptly() {
    testos::resetOnClose(socket_);
    close();
}

void LoopbackClient::close() {
    if (connected()) testos::closeSocket(socket_);
    socket_ = testos::kNoSocket;
}

bool serverSocketOpen(SOCKET serverSide, std::uint16_t clientPort) {
    return testos::peerPort(serverSide) == clientPort;
}

bool descriptorOpen(SOCKET serverSide) { return testos::socketOpen(serverSide); }

ConnectedPair::ConnectedPair() {
    std::uint16_t port = 0;
    const testos::Socket listener = testos::listenOnLoopback(&port);
    client_ = std::make_unique<LoopbackClient>(port);
    // Accepted as the server accepts, so that the socket is set up as the
    // writer expects (on Windows: not blocking).
    net::AcceptWait* wait = net::openAcceptWait(listener);
    net::AcceptFailure failure = net::AcceptFailure::kNone;
    if (wait != nullptr) {
        serverSide_ = net::acceptConnection(wait, &failure);
        net::closeAcceptWait(wait);
    }
    testos::closeSocket(listener);
}

ConnectedPair::~ConnectedPair() { closeServerSide(); }

void ConnectedPair::closeServerSide() {
    if (serverSide_ != testos::kNoSocket) testos::closeSocket(serverSide_);
    serverSide_ = testos::kNoSocket;
}

bool closesWithoutReply(LoopbackClient& client, std::chrono::milliseconds limit) {
    const Received reply = client.readToEnd(limit);
    return reply.bytes.empty() && (reply.closed || reply.reset);
}
