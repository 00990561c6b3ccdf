// SPDX-License-Identifier: MIT
// The stop's grace. A stop serves every request already in, but a
// connection still waiting for bytes would hold the owner's wait for its
// connections as long as its own limits allow: 30 s for a client that
// sends nothing (a browser's preconnect does just that), as long for one
// that never closes after its answer. After a stop such waits end with a
// short grace instead, the same for every connection of the stopped start
// and of those before it; a later start's connections keep their limits.
#include "server_core.h"

// The member functions below are Brellind's; what they use is private.
using namespace brellind::detail;

// Under lifecycle_, once the listener takes no more but for those it still
// holds queued, which are the start's too.
void Brellind::Core::beginStopGrace(std::uint64_t start) {
    stopGraceEnd_.store(ticksOf(deadlineAfter(stopGraceMs_.load())));
    stoppedStart_.store(start);
    stopGraceCutDue_.store(true);
    waiter_.wake();  // so that its wait ends by the grace's end
}

bool Brellind::Core::isStopped(const Connection& connection) const {
    return connection.start <= stoppedStart_.load();
}

Clock::time_point Brellind::Core::stopGraceCutAt() const {
    return stopGraceCutDue_.load() ? timeOfTicks(stopGraceEnd_.load()) : Clock::time_point::max();
}

// The intakes are cut as under pressure: no answer, as no request was
// made. Those on threads of their own are woken by the hang-up. The drains
// in the waiter end at its next look; those in an accept loop's set come
// to the waiter with the loop's end, and end there (drainPastGrace).
void Brellind::Core::endStopGraceWhenDue() {
    if (Clock::now() < stopGraceCutAt() || !stopGraceCutDue_.exchange(false)) return;
    {
        const std::lock_guard<std::mutex> lock(intakeLock_);
        for (Connection* connection = newestIntake_; connection != nullptr;
             connection = connection->older) {
            if (connection->cut || !isStopped(*connection)) continue;
            connection->cut = true;
            if (!waiter_.bringDue(*connection)) net::hangUp(connection->socket);
        }
    }
    waiter_.bringDueWhere([this](const Connection& connection) {
        return connection.draining && !connection.drainGraced && isStopped(connection);
    });
}

Clock::time_point Brellind::Core::intakeEnd(const Connection& connection) const {
    const Clock::time_point end = deadlineAfter(connection.limits.requestMs, connection.acceptedAt);
    if (!isStopped(connection)) return end;
    return std::min(end, timeOfTicks(stopGraceEnd_.load()));
}

void Brellind::Core::beginDrain(Connection& connection) const {
    connection.draining = true;
    connection.drainGraced = isStopped(connection);
    connection.drainEnd = deadlineAfter(
        connection.drainGraced ? std::min(connection.limits.drainTotalMs, stopGraceMs_.load())
                               : connection.limits.drainTotalMs);
}

bool Brellind::Core::drainPastGrace(const Connection& connection) const {
    return !connection.drainGraced && isStopped(connection) &&
           Clock::now() >= timeOfTicks(stopGraceEnd_.load());
}
