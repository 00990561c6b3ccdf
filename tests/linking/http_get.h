// SPDX-License-Identifier: MIT
// The client side of the programs that the link tests build against an
// installed library, with nothing of the project's own: one GET on
// loopback, the answer read until the server ends the connection, every
// wait bounded (5 s).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace linktest {

struct Reply {
    std::string bytes;  // all that came
    bool closed;        // the server ended the stream (no reset, no time-out)
};

inline Reply httpGet(std::uint16_t port, const char* target) {
    Reply reply{"", false};
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return reply;
    const timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request =
        std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                reply.closed = got == 0;
                break;
            }
            reply.bytes.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return reply;
}

// The body of a complete 200 answer; "" with *ok false for anything else.
inline std::string bodyOf(const Reply& reply, bool* ok) {
    const std::size_t end = reply.bytes.find("\r\n\r\n");
    *ok = reply.closed && reply.bytes.rfind("HTTP/1.1 200 ", 0) == 0 && end != std::string::npos;
    return *ok ? reply.bytes.substr(end + 4) : std::string();
}

}  // namespace linktest
