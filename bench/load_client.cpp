// SPDX-License-Identifier: MIT
// A closed-loop load generator for servers that answer one request per
// connection and close: every one of CONCURRENCY slots connects, sends the
// request, reads to the close, records the latency and starts over, for
// SECONDS. Non-blocking sockets on an epoll per thread, so that the client
// costs little next to the server. Linux only, like the benchmark.
//
//   load_client run PORT PATH CONCURRENCY SECONDS [THREADS]
//     prints: connections errors seconds rate p50_us p99_us p999_us bytes
//   load_client stop PORT PATH CONCURRENCY SECONDS
//     the same loop, for a server that stops meanwhile: prints "answered A
//     lost L refused R", where a lost exchange is one whose connect
//     succeeded and that got no answer (a reset, or a close with no byte),
//     and a refused one a connect the server refused.
//   load_client idle PORT COUNT
//     opens COUNT connections without a request, prints "held N", waits
//     for a line on standard input, then sends the request on every one and
//     prints "answered N" once all have been read to the close.
//   load_client loris PORT COUNT SECONDS
//     opens COUNT connections that each send one more byte of a request
//     line every second and never its end, while an ordinary client sends
//     a whole request every 100 ms; after SECONDS prints: held N cut M
//     cut_after_s MEDIAN ordinary K failed F p50_us P p99_us R max_us Q
//     first_us S (the median time from connect to the server's close, -1
//     when none was cut; the longest exchange but the first, and the first,
//     which meets the server still taking the connects and first bytes).
//   load_client burst PORT PATH COUNT SECONDS
//     opens COUNT connections at once, each sending one request and reading
//     to the close, for SECONDS at most; prints: done N errors E unfinished
//     U p50_us P p90_us Q max_us M (latency from each one's connect to the
//     server's close; an answer other than 200 counts as an error).
//   load_client stuck PORT PATH COUNT SECONDS
//     opens COUNT connections at once that each send one request and never
//     read, then times one ordinary request for / (SECONDS at most); prints
//     "held N sent_ms S ordinary_us U" (S: from the first connect until
//     every request was sent; U: -1 when it failed or took too long), waits
//     for a line on standard input, and closes them all.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Slot {
    int fd = -1;
    Clock::time_point started;
    std::size_t sent = 0;
    std::size_t received = 0;
};

struct Totals {
    std::vector<std::uint32_t> latenciesUs;
    std::uint64_t errors = 0;
    std::uint64_t bytes = 0;
    // Of the errors: connects the server refused, which lose nothing (the
    // client knows no request was taken), and exchanges whose connect
    // succeeded that got no answer (reset, or closed with no byte).
    std::uint64_t refused = 0;
    std::uint64_t lost = 0;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Starts a non-blocking connect; -1 when no socket could be made.
int connectTo(const sockaddr_in& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (r != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class Worker {
public:
    Worker(const sockaddr_in& address, std::string request, int slots)
        : address_(address), request_(std::move(request)), slots_(slots) {}

    void run(Clock::time_point end) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        for (Slot& slot : slots_) begin(slot);
        std::vector<epoll_event> events(256);
        char buffer[64 * 1024];
        while (Clock::now() < end) {
            const int ready =
                ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
            for (int i = 0; i < ready; ++i) {
                Slot& slot = *static_cast<Slot*>(events[i].data.ptr);
                if (slot.sent < request_.size()) {
                    const ssize_t n = ::send(slot.fd, request_.data() + slot.sent,
                                             request_.size() - slot.sent, MSG_NOSIGNAL);
                    if (n < 0 && errno != EAGAIN) {
                        fail(slot, errno);
                        continue;
                    }
                    if (n > 0) slot.sent += static_cast<std::size_t>(n);
                    if (slot.sent == request_.size()) modify(slot, EPOLLIN);
                    continue;
                }
                for (;;) {
                    const ssize_t n = ::recv(slot.fd, buffer, sizeof buffer, 0);
                    if (n > 0) {
                        slot.received += static_cast<std::size_t>(n);
                        continue;
                    }
                    if (n == 0) {
                        finish(slot);
                        break;
                    }
                    if (errno != EAGAIN) fail(slot, errno);
                    break;
                }
            }
        }
        for (Slot& slot : slots_)
            if (slot.fd >= 0) ::close(slot.fd);
        ::close(epoll_);
    }

    Totals totals;

private:
    void begin(Slot& slot) {
        slot.fd = connectTo(address_);
        slot.started = Clock::now();
        slot.sent = slot.received = 0;
        if (slot.fd < 0) {
            ++totals.errors;
            return;
        }
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.ptr = &slot;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, slot.fd, &event);
    }
    void modify(Slot& slot, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.ptr = &slot;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, slot.fd, &event);
    }
    void finish(Slot& slot) {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - slot.started);
        if (slot.received == 0) {
            ++totals.errors;
            ++totals.lost;
        } else {
            totals.latenciesUs.push_back(static_cast<std::uint32_t>(us.count()));
            totals.bytes += slot.received;
        }
        ::close(slot.fd);
        begin(slot);
    }
    // A non-blocking connect's refusal shows at the first send.
    void fail(Slot& slot, int error) {
        ++totals.errors;
        ++(error == ECONNREFUSED ? totals.refused : totals.lost);
        ::close(slot.fd);
        begin(slot);
    }

    sockaddr_in address_;
    std::string request_;
    std::vector<Slot> slots_;
    int epoll_ = -1;
};

std::uint32_t percentile(const std::vector<std::uint32_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    return sorted[at];
}

std::string requestFor(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// A connected blocking socket; -1, with nothing left open, when it failed.
int connectAndWait(const sockaddr_in& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads a blocking socket to the server's close: the bytes it brought.
std::size_t readToClose(int fd) {
    char buffer[4096];
    std::size_t got = 0;
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// What every worker counted, its latencies sorted.
Totals runWorkers(std::uint16_t port, const std::string& path, int concurrency, double seconds,
                  int threads, double* elapsed) {
    const std::string request = requestFor(path);
    const sockaddr_in address = loopback(port);
    std::vector<Worker> workers;
    for (int t = 0; t < threads; ++t) {
        const int slots = concurrency / threads + (t < concurrency % threads ? 1 : 0);
        if (slots > 0) workers.emplace_back(address, request, slots);
    }
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> running;
    for (Worker& worker : workers) running.emplace_back([&worker, end] { worker.run(end); });
    for (std::thread& thread : running) thread.join();
    *elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    Totals all;
    for (Worker& worker : workers) {
        all.latenciesUs.insert(all.latenciesUs.end(), worker.totals.latenciesUs.begin(),
                               worker.totals.latenciesUs.end());
        all.errors += worker.totals.errors;
        all.bytes += worker.totals.bytes;
        all.refused += worker.totals.refused;
        all.lost += worker.totals.lost;
    }
    std::sort(all.latenciesUs.begin(), all.latenciesUs.end());
    return all;
}

int run(std::uint16_t port, const std::string& path, int concurrency, double seconds, int threads) {
    double elapsed = 0;
    const Totals all = runWorkers(port, path, concurrency, seconds, threads, &elapsed);
    std::printf("%zu %llu %.3f %.1f %u %u %u %llu\n", all.latenciesUs.size(),
                static_cast<unsigned long long>(all.errors), elapsed,
                static_cast<double>(all.latenciesUs.size()) / elapsed,
                percentile(all.latenciesUs, 0.5), percentile(all.latenciesUs, 0.99),
                percentile(all.latenciesUs, 0.999), static_cast<unsigned long long>(all.bytes));
    return 0;
}

int idle(std::uint16_t port, int count) {
    const sockaddr_in address = loopback(port);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = connectAndWait(address);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    std::printf("held %zu\n", fds.size());
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    const std::string request = requestFor("/");
    for (int fd : fds) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::size_t answered = 0;
    for (int fd : fds) {
        answered += readToClose(fd) > 0;
        ::close(fd);
    }
    std::printf("answered %zu\n", answered);
    return 0;
}

// One whole exchange on a blocking socket: the microseconds from the
// connect to the close, or -1 when it failed or brought nothing.
long long ordinaryExchange(const sockaddr_in& address) {
    static const std::string request = requestFor("/");
    const Clock::time_point start = Clock::now();
    const int fd = connectAndWait(address);
    if (fd < 0) return -1;
    std::size_t got = 0;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        got = readToClose(fd);
    }
    ::close(fd);
    if (got == 0) return -1;
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

int loris(std::uint16_t port, int count, double seconds) {
    using namespace std::chrono_literals;
    const sockaddr_in address = loopback(port);
    struct Loris {
        int fd;
        Clock::time_point opened;
        double cutAfter = -1;
    };
    std::vector<Loris> held;
    for (int i = 0; i < count; ++i) {
        const int fd = connectAndWait(address);
        if (fd < 0) break;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        held.push_back({fd, Clock::now()});
    }
    const Clock::time_point start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Clock::time_point nextByte = start;
    Clock::time_point nextOrdinary = start;
    std::vector<std::uint32_t> latenciesUs;
    std::uint32_t firstUs = 0, laterMaxUs = 0;
    int failed = 0;
    char buffer[256];
    for (Clock::time_point now = start; now < end; now = Clock::now()) {
        for (Loris& loris : held) {
            if (loris.cutAfter >= 0) continue;
            const ssize_t got = ::recv(loris.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            const bool closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            const bool sendFailed = now >= nextByte && ::send(loris.fd, "G", 1, MSG_NOSIGNAL) < 0 &&
                                    errno != EAGAIN && errno != EWOULDBLOCK;
            if (closed || sendFailed) {
                loris.cutAfter = std::chrono::duration<double>(now - loris.opened).count();
            }
        }
        if (now >= nextByte) nextByte += 1s;
        if (now >= nextOrdinary) {
            const long long us = ordinaryExchange(address);
            if (us < 0) {
                ++failed;
            } else {
                const auto took = static_cast<std::uint32_t>(us);
                if (latenciesUs.empty()) {
                    firstUs = took;
                } else {
                    laterMaxUs = std::max(laterMaxUs, took);
                }
                latenciesUs.push_back(took);
            }
            nextOrdinary += 100ms;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::vector<std::uint32_t> cutMs;
    for (const Loris& loris : held) {
        if (loris.cutAfter >= 0) cutMs.push_back(static_cast<std::uint32_t>(loris.cutAfter * 1000));
        ::close(loris.fd);
    }
    std::sort(cutMs.begin(), cutMs.end());
    std::sort(latenciesUs.begin(), latenciesUs.end());
    std::printf(
        "held %zu cut %zu cut_after_s %.1f ordinary %zu failed %d p50_us %u p99_us %u max_us %u "
        "first_us %u\n",
        held.size(), cutMs.size(), cutMs.empty() ? -1.0 : percentile(cutMs, 0.5) / 1000.0,
        latenciesUs.size(), failed, percentile(latenciesUs, 0.5), percentile(latenciesUs, 0.99),
        laterMaxUs, firstUs);
    return 0;
}

// The microseconds from `start` to now.
long long microsecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// The whole milliseconds from now to `end`, 0 once it has passed.
int millisecondsUntil(Clock::time_point end) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT32_MAX));
}

// Whether the first bytes of an answer, `length` of them, are a 200 status
// line.
bool statusIsOk(const char* bytes, std::size_t length) {
    static constexpr char kOk[] = "HTTP/1.1 200";
    return length >= sizeof kOk - 1 && std::equal(kOk, kOk + sizeof kOk - 1, bytes);
}

// One whole exchange for / on a non-blocking socket: the microseconds from
// the connect to the server's close, or -1 when it failed, was answered
// with other than 200, or was not over by `end`.
long long boundedExchange(const sockaddr_in& address, Clock::time_point end) {
    static const std::string request = requestFor("/");
    const Clock::time_point start = Clock::now();
    const int fd = connectTo(address);
    if (fd < 0) return -1;
    std::size_t sent = 0;
    std::string answer;
    bool closed = false, failed = false;
    char buffer[4096];
    while (!closed && !failed) {
        const int waitMs = millisecondsUntil(end);
        if (waitMs == 0) {
            failed = true;
            break;
        }
        const bool sending = sent < request.size();
        pollfd watched{fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0};
        const int ready = ::poll(&watched, 1, waitMs);
        if (ready < 0 && errno != EINTR) failed = true;
        if (ready <= 0) continue;
        if (sending) {
            const ssize_t n =
                ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) failed = true;
            continue;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) answer.append(buffer, static_cast<std::size_t>(n));
        if (n == 0) closed = true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) failed = true;
    }
    ::close(fd);
    if (failed || !statusIsOk(answer.data(), answer.size())) return -1;
    return microsecondsSince(start);
}

// COUNT connections opened at once on one epoll, each sending one request
// as soon as its connect is through; those that read take the answer to
// the server's close.
class Burst {
public:
    Burst(const sockaddr_in& address, const std::string& path, int count, bool reading)
        : request_(requestFor(path)), reading_(reading), slots_(static_cast<std::size_t>(count)) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        started_ = Clock::now();
        for (Connection& slot : slots_) {
            slot.started = Clock::now();
            slot.fd = connectTo(address);
            if (slot.fd < 0) {
                ++errors_;
                continue;
            }
            ++active_;
            watch(slot, EPOLL_CTL_ADD, EPOLLOUT);
        }
    }
    ~Burst() {
        for (Connection& slot : slots_)
            if (slot.fd >= 0) ::close(slot.fd);
        ::close(epoll_);
    }
    Burst(const Burst&) = delete;
    Burst& operator=(const Burst&) = delete;

    // Serves the connections until none needs more (sent, for those that do
    // not read; read to the close, for those that do) or `end` passes.
    void drive(Clock::time_point end) {
        std::vector<epoll_event> events(256);
        while (active_ > 0) {
            const int waitMs = millisecondsUntil(end);
            if (waitMs == 0) break;
            const int ready =
                ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), waitMs);
            for (int i = 0; i < ready; ++i) serve(*static_cast<Connection*>(events[i].data.ptr));
        }
    }

    // Connections still open that have sent their whole request.
    int held() const {
        int count = 0;
        for (const Connection& slot : slots_) count += slot.fd >= 0 && slot.sent == request_.size();
        return count;
    }
    int unfinished() const { return active_; }
    int errors() const { return errors_; }
    // From the first connect until the last request was sent.
    long long sentUs() const { return lastSentUs_; }
    std::vector<std::uint32_t>& latenciesUs() { return latenciesUs_; }

private:
    struct Connection {
        int fd = -1;
        Clock::time_point started;
        std::size_t sent = 0;
        bool ok = false;
        bool statusRead = false;
    };

    void watch(Connection& slot, int operation, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.ptr = &slot;
        ::epoll_ctl(epoll_, operation, slot.fd, &event);
    }
    void serve(Connection& slot) {
        if (slot.sent < request_.size()) {
            const ssize_t n = ::send(slot.fd, request_.data() + slot.sent,
                                     request_.size() - slot.sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(slot);
            if (n > 0) slot.sent += static_cast<std::size_t>(n);
            if (slot.sent < request_.size()) return;
            lastSentUs_ = microsecondsSince(started_);
            if (reading_) return watch(slot, EPOLL_CTL_MOD, EPOLLIN);
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, slot.fd, nullptr);
            --active_;
            return;
        }
        char buffer[16 * 1024];
        for (;;) {
            const ssize_t n = ::recv(slot.fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                // The status line comes whole in the first bytes on loopback.
                if (!slot.statusRead) slot.ok = statusIsOk(buffer, static_cast<std::size_t>(n));
                slot.statusRead = true;
                continue;
            }
            if (n == 0) return finish(slot);
            if (errno != EAGAIN && errno != EWOULDBLOCK) fail(slot);
            return;
        }
    }
    void finish(Connection& slot) {
        if (!slot.ok) return fail(slot);
        latenciesUs_.push_back(static_cast<std::uint32_t>(microsecondsSince(slot.started)));
        drop(slot);
    }
    void fail(Connection& slot) {
        ++errors_;
        drop(slot);
    }
    void drop(Connection& slot) {
        ::close(slot.fd);
        slot.fd = -1;
        --active_;
    }

    const std::string request_;
    const bool reading_;
    std::vector<Connection> slots_;
    int epoll_ = -1;
    int active_ = 0;
    int errors_ = 0;
    Clock::time_point started_;
    long long lastSentUs_ = -1;
    std::vector<std::uint32_t> latenciesUs_;
};

Clock::time_point secondsFromNow(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

int burst(std::uint16_t port, const std::string& path, int count, double seconds) {
    const Clock::time_point end = secondsFromNow(seconds);
    Burst connections(loopback(port), path, count, true);
    connections.drive(end);
    std::vector<std::uint32_t>& latencies = connections.latenciesUs();
    std::sort(latencies.begin(), latencies.end());
    std::printf("done %zu errors %d unfinished %d p50_us %u p90_us %u max_us %u\n",
                latencies.size(), connections.errors(), connections.unfinished(),
                percentile(latencies, 0.5), percentile(latencies, 0.9),
                latencies.empty() ? 0 : latencies.back());
    return 0;
}

int stuck(std::uint16_t port, const std::string& path, int count, double seconds) {
    const Clock::time_point end = secondsFromNow(seconds);
    const sockaddr_in address = loopback(port);
    Burst connections(address, path, count, false);
    connections.drive(end);
    const long long ordinaryUs = boundedExchange(address, secondsFromNow(seconds));
    std::printf("held %d sent_ms %.1f ordinary_us %lld\n", connections.held(),
                static_cast<double>(connections.sentUs()) / 1000.0, ordinaryUs);
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "run" && argc >= 6) {
        return run(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], std::atoi(argv[4]),
                   std::atof(argv[5]), argc > 6 ? std::atoi(argv[6]) : 4);
    }
    if (mode == "stop" && argc == 6) {
        double elapsed = 0;
        const Totals all = runWorkers(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3],
                                      std::atoi(argv[4]), std::atof(argv[5]), 8, &elapsed);
        std::printf("answered %zu lost %llu refused %llu\n", all.latenciesUs.size(),
                    static_cast<unsigned long long>(all.lost),
                    static_cast<unsigned long long>(all.refused));
        return 0;
    }
    if (mode == "idle" && argc == 4) {
        return idle(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]));
    }
    if (mode == "loris" && argc == 5) {
        return loris(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]),
                     std::atof(argv[4]));
    }
    if ((mode == "burst" || mode == "stuck") && argc == 6) {
        const int count = std::atoi(argv[4]);
        const double seconds = std::atof(argv[5]);
        if (count > 0 && seconds > 0) {
            const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
            return mode == "burst" ? burst(port, argv[3], count, seconds)
                                   : stuck(port, argv[3], count, seconds);
        }
    }
    std::fprintf(stderr,
                 "usage: %s run PORT PATH CONCURRENCY SECONDS [THREADS]\n"
                 "       %s stop PORT PATH CONCURRENCY SECONDS\n"
                 "       %s idle PORT COUNT\n"
                 "       %s loris PORT COUNT SECONDS\n"
                 "       %s burst PORT PATH COUNT SECONDS\n"
                 "       %s stuck PORT PATH COUNT SECONDS\n",
                 argv[0], argv[0], argv[0], argv[0], argv[0], argv[0]);
    return 2;
}
