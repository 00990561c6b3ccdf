// SPDX-License-Identifier: MIT
// A set of connections waiting for bytes, as the waiter and every accept
// loop hold one: each connection with its deadline, in a heap ordered by
// them, and its socket in the set's poller, watched for one report at a
// time. The set reads what a report brought (a request start's bytes, or
// what a client still sends after its answer) and says what came; it
// never serves, hands on or closes a connection itself.
#include "request_intake.h"
#include "server_core.h"

// The member functions below are Brellind's; what they use is private.
using namespace brellind::detail;

bool Brellind::Core::WaitSet::open(net::Wakeable wakeable) {
    poller_ = net::openPoller(wakeable);
    wakeable_ = wakeable == net::Wakeable::kYes;
    return poller_ != nullptr;
}

void Brellind::Core::WaitSet::close() {
    if (poller_ != nullptr) net::closePoller(poller_);
    poller_ = nullptr;
}

bool Brellind::Core::WaitSet::empty() {
    const std::lock_guard<std::mutex> lock(lock_);
    return waits_.empty();
}

// Woken first, so that a wait already under way ends no later than the
// new deadline; the connection is the set's once its socket is watched.
Brellind::Core::OwnedConnection Brellind::Core::WaitSet::keep(OwnedConnection connection,
                                                              Clock::time_point deadline) {
    const std::lock_guard<std::mutex> lock(lock_);
    if (poller_ == nullptr || !waits_.insert(*connection, deadline)) return connection;
    if (wakeable_ && deadline < wakesAt_) {
        if (!net::wakePoller(poller_)) {
            waits_.remove(*connection);
            return connection;
        }
        wakesAt_ = deadline;
    }
    const net::LastSeen lastSeen = connection->reportedBy == poller_ ? net::LastSeen::kReportedHere
                                                                     : net::LastSeen::kElsewhere;
    if (net::watch(poller_, connection->socket, connection.get(), lastSeen)) {
        connection.release();  // the set's, by its place in the heap
        return nullptr;
    }
    waits_.remove(*connection);
    return connection;
}

// A reported socket is watched no more: it needs no unwatch on its way out.
Brellind::Core::WaitSet::Report Brellind::Core::WaitSet::take(Connection& connection,
                                                              char* scratch) {
    Report report = Report::kWaiting;
    if (connection.draining) {
        if (clientHasClosed(connection.socket, scratch, kDrainReadsPerReport)) {
            report = Report::kClosed;
        } else {
            const std::lock_guard<std::mutex> lock(lock_);
            waits_.move(connection, connection.nextDrainDeadline());
        }
    } else {
        switch (receiveIntake(&connection)) {
            case IntakeStep::kMore:
                break;
            case IntakeStep::kComplete:
                report = Report::kRequestIn;
                break;
            case IntakeStep::kEnded:
                report = Report::kClosed;
                break;
            case IntakeStep::kNoMemory:
                report = Report::kNoMemory;
                break;
        }
    }
    if (report == Report::kWaiting && !net::rewatch(poller_, connection.socket, &connection)) {
        report = Report::kNotWatched;
    }
    if (report != Report::kWaiting) {
        connection.reportedBy = poller_;
        const std::lock_guard<std::mutex> lock(lock_);
        waits_.remove(connection);
    }
    return report;
}

Brellind::Core::OwnedConnection Brellind::Core::WaitSet::takeDue(Clock::time_point now) {
    Connection* connection = nullptr;
    {
        const std::lock_guard<std::mutex> lock(lock_);
        connection = waits_.earliest();
        if (connection == nullptr ||
            (now != Clock::time_point::max() && now < connection->deadline)) {
            return nullptr;
        }
        waits_.remove(*connection);
    }
    net::unwatch(poller_, connection->socket);
    connection->reportedBy = nullptr;
    return OwnedConnection(connection);
}

bool Brellind::Core::WaitSet::bringDue(Connection& connection) {
    const std::lock_guard<std::mutex> lock(lock_);
    if (!DeadlineHeap<Connection>::holds(connection)) return false;
    const Clock::time_point now = Clock::now();
    waits_.move(connection, now);
    if (now < wakesAt_ && net::wakePoller(poller_)) wakesAt_ = now;
    return true;
}

int Brellind::Core::WaitSet::nextWaitMs(Clock::time_point latest) {
    const std::lock_guard<std::mutex> lock(lock_);
    Clock::time_point wakeAt = latest;
    if (const Connection* const earliest = waits_.earliest()) {
        wakeAt = std::min(wakeAt, earliest->deadline);
    }
    wakesAt_ = wakeAt;
    return wakeAt == Clock::time_point::max() ? -1 : millisecondsUntil(wakeAt);
}

int Brellind::Core::WaitSet::wait(void** keys, int capacity, int timeoutMs) {
    return net::waitForReports(poller_, keys, capacity, timeoutMs);
}

bool Brellind::Core::WaitSet::wake() { return net::wakePoller(poller_); }

bool Brellind::Core::WaitSet::holdListener(net::AcceptWait* wait, void* key) {
    return net::watchListener(poller_, wait, key);
}

void Brellind::Core::WaitSet::dropListener(net::AcceptWait* wait) {
    net::unwatchListener(poller_, wait);
}
