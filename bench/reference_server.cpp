// SPDX-License-Identifier: MIT
// The reference for the load benchmark: a server that does only what the
// benchmark's workload needs and nothing a library must (no handler, no
// limit, no timeout, no other route), so that ours / reference is the
// share of the kernel's own rate that the library keeps.
//
// One thread per core this process may use, each pinned to its core, each
// with an epoll set that watches the one shared listener (EPOLLEXCLUSIVE:
// an arrival wakes one thread). A wake accepts every queued connection;
// each is read until its request line's end, answered with the demo's
// exact answer for "/" in one send, half-closed, and closed once the
// client's end of stream is read. No allocation, lock or hand-over on the
// way: a connection's state is one byte in a table by descriptor, and each
// connection stays with the thread that accepted it.
//
// Usage: reference_server [port]   (0 picks a free one; it prints it)
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "port_argument.h"

namespace {

// The demo's answer for "/", byte for byte (compare.sh checks it against
// the demo before it measures).
constexpr char kAnswer[] =
    "HTTP/1.1 200 OK\r\nConnection:Close\r\nServer:Varnetick\r\n\r\n"
    "<html><body><a href='/varnetick'>varnetick</a> <a href='/pic'>Picture</a></body></html>";
constexpr std::size_t kAnswerBytes = sizeof kAnswer - 1;

constexpr int kBacklog = 4096;
constexpr int kEventsPerWait = 256;
constexpr std::size_t kReadBytes = 4096;

// What a connection waits for: the rest of its request line, or the
// client's end of stream after the answer.
enum State : unsigned char { kFree, kReading, kDraining };

int listener = -1;
std::vector<unsigned char> stateOf;  // by descriptor, sized once at the start

void closeConnection(int fd) {
    stateOf[static_cast<std::size_t>(fd)] = kFree;
    ::close(fd);
}

// Reads what is there. A request line's end answers it; the end of stream
// closes. Returns once nothing more can be read now.
void serviceConnection(int epoll, int fd, bool watched) {
    char bytes[kReadBytes];
    for (;;) {
        const ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            closeConnection(fd);
            return;
        }
        if (got < 0) break;
        unsigned char& state = stateOf[static_cast<std::size_t>(fd)];
        if (state == kReading && std::memchr(bytes, '\n', static_cast<std::size_t>(got))) {
            if (::send(fd, kAnswer, kAnswerBytes, MSG_NOSIGNAL) !=
                static_cast<ssize_t>(kAnswerBytes)) {
                closeConnection(fd);
                return;
            }
            ::shutdown(fd, SHUT_WR);
            state = kDraining;
            // The client has not read the answer yet: its end of stream
            // comes later, and a receive now would find nothing.
            break;
        }
    }
    if (watched) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) closeConnection(fd);
}

void acceptQueued(int epoll) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // none queued, or none can be had now: the next wake retries
        if (static_cast<std::size_t>(fd) >= stateOf.size()) {
            ::close(fd);
            continue;
        }
        stateOf[static_cast<std::size_t>(fd)] = kReading;
        serviceConnection(epoll, fd, false);
    }
}

void serve(int cpu) {
    if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
    }
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLEXCLUSIVE;
    watch.data.fd = listener;
    if (epoll < 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &watch) != 0) {
        std::perror("reference_server: epoll");
        if (epoll >= 0) ::close(epoll);
        return;
    }
    epoll_event events[kEventsPerWait];
    for (;;) {
        const int count = ::epoll_wait(epoll, events, kEventsPerWait, -1);
        for (int i = 0; i < count; ++i) {
            if (events[i].data.fd == listener) {
                acceptQueued(epoll);
            } else {
                serviceConnection(epoll, events[i].data.fd, true);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const long port = portArgument(argc, argv);
    if (port < 0) return 2;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
    stateOf.assign(static_cast<std::size_t>(files.rlim_cur), kFree);

    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, kBacklog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("reference_server: listen");
        return 1;
    }
    std::printf("reference_server: listening on 127.0.0.1:%u\n", ntohs(address.sin_port));
    std::fflush(stdout);

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
        }
    }
    if (cpus.empty()) cpus.push_back(-1);  // unknown: one thread, unpinned
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < cpus.size(); ++i) others.emplace_back(serve, cpus[i]);
    serve(cpus[0]);
    for (auto& thread : others) thread.join();
    return 1;
}
