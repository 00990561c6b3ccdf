// SPDX-License-Identifier: MIT
// The thread facility: routines go to parked threads when one is free, to
// new ones otherwise, and never get lost, queued or mixed up; it lives
// while it is held, and its last release ends every thread it made.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "support/test_server.h"
#include "thread_reuse.h"

using namespace brellind::detail;

namespace {

// One counter per launch, each launch's argument its own counter: a
// routine lost, run twice, or run with another launch's argument leaves a
// counter other than 1.
constexpr int kLaunchers = 4;
constexpr int kEach = 5000;
std::atomic<int> runsOfLaunch[kLaunchers * kEach];
std::atomic<int> runsInAll{0};

// Every launch comes under a hold of the facility, as a server's do; the
// test's own hold ends with it.
class ThreadReuse : public ::testing::Test {
protected:
    void SetUp() override { threads::retainThreads(); }
    void TearDown() override { threads::releaseThreads(); }
};

std::uint32_t countOwnRun(void* argument) {
    ++*static_cast<std::atomic<int>*>(argument);
    ++runsInAll;
    return 0;
}

TEST_F(ThreadReuse, EveryLaunchRunsOnceWithItsOwnArgumentWhileThreadsRetire) {
    // Parks of 1 ms, and each launcher pauses about as long now and then:
    // the threads parked before a pause run out of time just as the
    // launches after it reach them.
    threads::setParkMilliseconds(1);
    for (std::atomic<int>& runs : runsOfLaunch) runs = 0;
    runsInAll = 0;
    std::vector<std::thread> launchers;
    std::atomic<int> refused{0};
    for (int i = 0; i < kLaunchers; ++i) {
        launchers.emplace_back([&, i] {
            for (int n = 0; n < kEach; ++n) {
                if (!threads::launchDetached(countOwnRun, &runsOfLaunch[i * kEach + n])) ++refused;
                // Offset, so that the launchers do not all pause at once.
                if ((n + i) % 20 == 0) std::this_thread::sleep_for(1ms);
            }
        });
    }
    for (std::thread& launcher : launchers) launcher.join();
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(eventually([] { return runsInAll == kLaunchers * kEach; }, 30s)) << runsInAll;
    int notOnce = 0;
    std::string firstWrong;
    for (int launch = 0; launch < kLaunchers * kEach; ++launch) {
        const int runs = runsOfLaunch[launch];
        if (runs == 1) continue;
        if (notOnce++ == 0) {
            firstWrong = "launch " + std::to_string(launch) + " ran " + std::to_string(runs);
        }
    }
    EXPECT_EQ(notOnce, 0) << firstWrong;
}

struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::thread::id> threads;
    bool signalBlocked = false;
    int errorNumber = -1;
};

std::uint32_t recordThread(void* argument) {
    auto& seen = *static_cast<Seen*>(argument);
    const std::lock_guard<std::mutex> lock(seen.mutex);
    seen.threads.push_back(std::this_thread::get_id());
    seen.signalBlocked = testos::interruptSignalBlocked();
    seen.errorNumber = errno;
    seen.changed.notify_all();
    return 0;
}

// Leaves its thread in a state that the next routine must not inherit.
std::uint32_t dirtyThread(void* argument) {
    testos::blockInterruptSignal();
    recordThread(argument);
    errno = ENOSPC;
    return 0;
}

void waitForRoutines(Seen& seen, std::size_t count) {
    std::unique_lock<std::mutex> lock(seen.mutex);
    ASSERT_TRUE(seen.changed.wait_for(lock, 5s, [&] { return seen.threads.size() >= count; }));
}

TEST_F(ThreadReuse, TheNextRoutineGetsTheParkedThreadWithItsStateReset) {
    threads::setParkMilliseconds(10000);
    Seen seen;
    ASSERT_TRUE(threads::launchDetached(dirtyThread, &seen));
    waitForRoutines(seen, 1);
    ASSERT_TRUE(eventually([] { return threads::parkedThreadCount() == 1; }));
    ASSERT_TRUE(threads::launchDetached(recordThread, &seen));
    waitForRoutines(seen, 2);
    EXPECT_EQ(seen.threads[1], seen.threads[0]) << "a parked thread was free";
    EXPECT_FALSE(seen.signalBlocked);
    EXPECT_EQ(seen.errorNumber, 0);
}

TEST_F(ThreadReuse, ParkedThreadsRetireAfterTheParkTime) {
    threads::setParkMilliseconds(100);
    Seen seen;
    // A first thread, retired, so that whatever the runtime starts beside
    // the first thread (a sanitizer's own) is counted in the idle level.
    ASSERT_TRUE(threads::launchDetached(recordThread, &seen));
    waitForRoutines(seen, 1);
    std::this_thread::sleep_for(300ms);
    const int before = testos::threadCount();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(threads::launchDetached(recordThread, &seen));
    waitForRoutines(seen, 21);
    EXPECT_TRUE(eventually([&] { return testos::threadCount() <= before; }, 5s));
}

TEST_F(ThreadReuse, HandlersThatNeverReturnKeepTheirThreadsAndOthersAreServed) {
    threads::setParkMilliseconds(10000);
    auto& server = startOnLoopback<RecordingServer>();
    server.hold(true, "/held");
    std::vector<std::unique_ptr<LoopbackClient>> stuck;
    for (int i = 0; i < 5; ++i) {
        stuck.push_back(std::make_unique<LoopbackClient>(server.boundPort()));
        ASSERT_TRUE(stuck.back()->send("GET /held HTTP/1.1\r\n\r\n"));
    }
    for (int i = 0; i < 50; ++i) {
        LoopbackClient client(server.boundPort());
        ASSERT_TRUE(client.send("GET /other HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(client.readToEnd().bytes, kNotFoundReply) << i;
    }
    server.hold(false);
    for (auto& client : stuck) EXPECT_EQ(client->readToEnd().bytes, kNotFoundReply);
}

// What tells a handler that blocks from one that computes or is preempted:
// a thread's own waits outnumber its preemptions only when it waits, and a
// thread asleep in a wait reads as waiting, one that runs does not.
TEST(ThreadSwitches, AThreadThatSleepsWaitsAndOneThatRunsDoesNot) {
    // Several waits, so that a preemption or two on a busy machine cannot
    // outnumber them.
    constexpr int kWaits = 8;
    const threads::Switches before = threads::switchesSoFar();
    for (int wait = 0; wait < kWaits; ++wait) std::this_thread::sleep_for(1ms);
    const threads::Switches after = threads::switchesSoFar();
    EXPECT_GT(after.waited - before.waited, after.preempted - before.preempted);

    std::atomic<std::uint64_t> number{0};
    std::atomic<bool> spin{true};
    std::atomic<bool> sleep{false};
    std::thread other([&] {
        number = threads::currentThreadNumber();
        while (spin) {
        }
        while (sleep) std::this_thread::sleep_for(10ms);
    });
    ASSERT_TRUE(eventually([&] { return number != 0; }));
    // Where the platform cannot tell (Windows), every thread reads as waiting.
    if (testos::hasBrokenPipeSignal()) {
        EXPECT_FALSE(threads::threadWaits(number));
    }
    sleep = true;
    spin = false;
    EXPECT_TRUE(eventually([&] { return threads::threadWaits(number); }));
    sleep = false;
    other.join();
}

// Holds up every routine until `expected` run at once, so that each has a
// thread of its own; bounded, so that a lost routine fails the test
// instead of hanging it.
struct Gathering {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int expected = 0;
};

std::uint32_t gather(void* argument) {
    auto& gathering = *static_cast<Gathering*>(argument);
    std::unique_lock<std::mutex> lock(gathering.mutex);
    ++gathering.running;
    gathering.changed.notify_all();
    gathering.changed.wait_for(lock, 5s, [&] { return gathering.running >= gathering.expected; });
    return 0;
}

std::uint32_t countRun(void* argument) {
    ++*static_cast<std::atomic<int>*>(argument);
    return 0;
}

TEST(ThreadReuseHold, ALaunchWithoutAHoldIsRefusedAndRunsNothing) {
    ASSERT_TRUE(endKeptServers());  // their hold would keep the facility
    std::atomic<int> runs{0};
    EXPECT_FALSE(threads::launchDetached(countRun, &runs));
    EXPECT_EQ(threads::liveThreadCount(), 0u);
    EXPECT_EQ(runs, 0);
}

// Threads parked far longer than the test lasts: the last release must end
// them itself, and the next hold makes the facility anew, round after
// round, with as many threads as before.
TEST(ThreadReuseHold, TheLastReleaseEndsEveryThreadAndTheNextHoldStartsAnew) {
    constexpr int kRounds = 3;
    constexpr int kRoutines = 6;
    constexpr std::uint32_t kParkedPastTheTestMs = 60000;
    ASSERT_TRUE(endKeptServers());
    threads::setParkMilliseconds(kParkedPastTheTestMs);
    std::thread([] {}).join();  // a sanitizer starts a thread of its own beside the first
    // No SCOPED_TRACE: on Windows it starts a thread of the test framework.
    const int before = testos::threadCount();
    for (int round = 0; round < kRounds; ++round) {
        threads::retainThreads();
        threads::retainThreads();  // a second holder, let go of first
        Gathering gathering;
        gathering.expected = kRoutines;
        for (int i = 0; i < kRoutines; ++i) {
            ASSERT_TRUE(threads::launchDetached(gather, &gathering)) << "round " << round;
        }
        ASSERT_TRUE(eventually([] { return threads::parkedThreadCount() == kRoutines; }))
            << "round " << round;
        EXPECT_EQ(threads::liveThreadCount(), static_cast<std::size_t>(kRoutines))
            << "round " << round;
        threads::releaseThreads();
        EXPECT_EQ(threads::parkedThreadCount(), static_cast<std::size_t>(kRoutines))
            << "round " << round << ": the other holder keeps every thread";
        // The last release, on a thread that is neither the first hold's
        // nor one of the facility's.
        std::thread([] { threads::releaseThreads(); }).join();
        EXPECT_EQ(threads::liveThreadCount(), 0u) << "round " << round;
        EXPECT_EQ(threads::parkedThreadCount(), 0u) << "round " << round;
        // Joined already; Linux counts a joined thread until it is reaped.
        EXPECT_TRUE(eventually([&] { return testos::threadCount() == before; }, 3s))
            << "round " << round << ": " << testos::threadCount() << " threads, " << before
            << " before";
    }
}

}  // namespace
