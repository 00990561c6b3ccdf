// SPDX-License-Identifier: MIT
// Servers for tests: started on an ephemeral loopback port, and most kept
// for the rest of the process, so that no test waits for their connections.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "brellind.h"
#include "loopback_client.h"

// How many watches a connection that has sent nothing meets on its way to
// the waiter: in the set of the loop that accepted it, for a moment, then
// in the waiter's.
inline constexpr int kWatchesToReachTheWaiter = 2;

// The servers makeServer made that have not been ended.
inline std::vector<Brellind*>& keptServers() {
    static auto* const servers = new std::vector<Brellind*>;  // reachable, never freed
    return *servers;
}

// A new server of type S that lives for the rest of the process, or until
// endKeptServers.
template <class S>
S& makeServer() {
    auto* server = new S;
    keptServers().push_back(server);
    return *server;
}

// Stops and destroys every kept server once its connections have ended,
// each within `limit`. Earlier tests' servers still listen and keep their
// threads, and a failure injected for every call meets their loops too: a
// test that counts the facility's threads or every loop's calls ends them
// first, and finds no server and no thread, as in a process of its own.
// False, with every server kept, when a connection outlasts the limit.
inline bool endKeptServers(std::chrono::milliseconds limit = 5s) {
    std::vector<Brellind*>& servers = keptServers();
    for (Brellind* server : servers) server->stop();
    for (Brellind* server : servers) {
        if (!server->waitForConnections(static_cast<int>(limit.count()))) return false;
    }
    // Stopped with no connection left, as the base destructor requires of
    // a derived class; the last destroyed joins every thread.
    for (Brellind* server : servers) delete server;
    servers.clear();
    return true;
}

// Makes a server of type S with the given limits and starts it on
// 127.0.0.1 with a port the system picks.
template <class S>
S& startOnLoopback(const brellind::TimeLimits& limits = brellind::TimeLimits{}) {
    S& server = makeServer<S>();
    server.limits = limits;
    EXPECT_TRUE(server.start(0, "127.0.0.1"));
    return server;
}

// One call of onRequest as the handler saw it, copied out of the request.
struct SeenRequest {
    SOCKET socket;
    std::string path;
    std::map<std::string, std::string> params;
};

// Records every request and declines it (so the worker answers 404), or
// holds each request (or only those for one path) until released when
// `hold` is set, ten seconds at most.
class RecordingServer : public Brellind {
public:
    bool onRequest(SOCKET socket, const char* path, StringMap* params) override {
        std::unique_lock<std::mutex> lock(mutex_);
        SeenRequest seen{socket, path, {}};
        for (const auto& [name, value] : *params) seen.params[name] = value ? value : "(null)";
        seen_.push_back(std::move(seen));
        changed_.notify_all();
        if (heldPath_.empty() || heldPath_ == path) {
            changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !hold_; });
        }
        return false;
    }

    // Waits until `count` requests have been seen; false after `limit`.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return seen_.size() >= count; });
    }

    std::vector<SeenRequest> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_.size();
    }

    // `path`, when given, is the only one held; the others are declined at
    // once.
    void hold(bool on, const std::string& path = "") {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = on;
        heldPath_ = path;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SeenRequest> seen_;
    bool hold_ = false;
    std::string heldPath_;  // empty: every path
};

// A server that only ever declines: the base class as it is.
class PlainServer : public Brellind {};

inline constexpr char kNotFoundReply[] = "HTTP/1.1 404 Not Found\r\n\r\n";
