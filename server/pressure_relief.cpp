// SPDX-License-Identifier: MIT
// Room under pressure. A connection costs a descriptor from its accept,
// before its client has sent a byte. When descriptors, memory or threads
// run out, every new client waits in the listen queue until a held
// connection ends, which for a client that never sends its request line is
// the full intake limit: a client that renews such connections as fast as
// they end keeps everyone else out. So while connections cannot be had, those still
// without their request line after a short grace are cut; a connection
// that has sent its request is never cut for this.
#include "newest_first_list.h"
#include "server_core.h"

// The member functions below are Brellind's; what they use is private.
using namespace brellind::detail;

void Brellind::Core::beginIntake(Connection& connection) {
    const std::lock_guard<std::mutex> lock(intakeLock_);
    addNewest(newestIntake_, connection);
}

// Once off the list, no cut can touch the socket, which its thread may
// then close; before, the lock keeps it open under a cut.
bool Brellind::Core::endIntake(Connection& connection) {
    const std::lock_guard<std::mutex> lock(intakeLock_);
    unlink(newestIntake_, connection);
    return !connection.cut;
}

// A connection in the waiter is brought to its deadline, and the waiter
// closes it; on a thread of its own, the hang-up wakes its receive, and the
// thread closes the socket as if its client had gone. Each loop that meets
// the shortage calls this, and the pause between its retries bounds how
// often.
void Brellind::Core::makeRoom() {
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard<std::mutex> lock(intakeLock_);
    for (Connection* connection = newestIntake_; connection != nullptr;
         connection = connection->older) {
        const auto graceEnd = connection->acceptedAt +
                              std::chrono::milliseconds(connection->limits.pressureRequestMs);
        if (connection->cut || now < graceEnd) continue;
        connection->cut = true;
        if (!waiter_.bringDue(*connection)) net::hangUp(connection->socket);
    }
}
