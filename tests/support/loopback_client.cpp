#include "loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>

LoopbackClient::LoopbackClient() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

LoopbackClient::LoopbackClient(std::uint16_t port) : LoopbackClient() { connectTo(port); }

bool LoopbackClient::connectTo(std::uint16_t port) {
    if (fd_ < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    close();
    return false;
}

LoopbackClient::~LoopbackClient() { close(); }

std::uint16_t LoopbackClient::localPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

bool LoopbackClient::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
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

Received LoopbackClient::readToEnd(std::chrono::milliseconds limit) {
    Received result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return result;
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got > 0) {
            result.bytes.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0) {
            result.closed = true;
            return result;
        } else if (errno != EINTR) {
            result.reset = true;
            return result;
        }
    }
}

bool LoopbackClient::staysSilent(std::chrono::milliseconds quiet) {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(quiet.count())) == 0;
}

void LoopbackClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void LoopbackClient::resetAbruptly() {
    const linger now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close();
}

void LoopbackClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool serverSocketOpen(std::uintptr_t serverSide, std::uint16_t clientPort) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = static_cast<int>(serverSide);
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
           ntohs(peer.sin_port) == clientPort;
}

bool descriptorOpen(std::uintptr_t serverSide) {
    return ::fcntl(static_cast<int>(serverSide), F_GETFD) != -1;
}

int listenOnLoopback(std::uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

ConnectedPair::ConnectedPair() {
    std::uint16_t port = 0;
    const int listener = listenOnLoopback(&port);
    client_ = std::make_unique<LoopbackClient>(port);
    serverFd_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
}

ConnectedPair::~ConnectedPair() { closeServerSide(); }

void ConnectedPair::closeServerSide() {
    if (serverFd_ >= 0) ::close(serverFd_);
    serverFd_ = -1;
}

bool closesWithoutReply(LoopbackClient& client, std::chrono::milliseconds limit) {
    const Received reply = client.readToEnd(limit);
    return reply.bytes.empty() && (reply.closed || reply.reset);
}
