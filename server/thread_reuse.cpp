// SPDX-License-Identifier: MIT
// The thread facility: a thread whose routine has returned parks for a
// while, and the next routine is handed to it instead of to a new thread,
// which spares the accept loops the cost of starting one for every
// connection. Connections are never queued or refused: when no parked
// thread is free, a new one starts at once. Parked threads are kept last
// in, first out, so that the one handed a routine has the warmest caches.
//
// Every thread is joined, never detached: a thread that retires joins those
// that retired before it and have ended by then, without waiting for any,
// and when the last server lets go of the facility every thread left is
// woken and joined, so that no thread runs on in the library's code once
// its last user is gone.
//
// The facility lives from its first user to its last: the first server
// makes it, the last one's release joins its threads and frees all it
// holds, and a server made after that makes a new one. Between two lives
// nothing of it is on the heap, so that a program ends with no block of
// the library's left, and a plugin unloads with none. What stays is a few
// words of plain data, never destroyed, so that a server destroyed late in
// the process's end (one with static storage, or on a thread that outlives
// main) finds them as they were.
//
// A reused thread keeps its thread-local values from one routine to the
// next (a handler's among them); its signal mask and error numbers are
// reset in between.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "platform.h"
#include "thread_reuse.h"

namespace brellind::detail {

namespace {
class ParkedThreads;
}  // namespace

// A thread's slot: the routine handed to it, and its own wake-up. Slots
// outlive their threads: a retired thread's slot waits for the next new
// thread, so that a wake-up sent late never reaches freed memory. The
// facility that made a slot frees it when it ends, after its last thread.
struct threads::ThreadSlot {
    ParkedThreads& facility;
    Wakeup* const wakeup;
    // Written by the thread that hands the routine over, read by the slot's
    // own thread after the wake-up. The wake-up's post and wait order the
    // two; the routine and the end are published with release and taken
    // with acquire all the same, so that the order holds by the language's
    // rules alone, which tools that do not see inside a semaphore check.
    std::atomic<Routine> routine{nullptr};
    void* argument = nullptr;
    // Set instead of a routine when the facility ends its threads.
    std::atomic<bool> end{false};
    // The thread running in this slot, until it is taken to be joined;
    // under the facility's lock.
    Thread* thread = nullptr;
    // The ending's own: the thread it took from this slot to join.
    Thread* joining = nullptr;
    // The slot made before this one: every slot stays on this list while
    // its facility lives, so that the ending can walk it without the lock.
    ThreadSlot* olderSlot = nullptr;

    void give(Routine next, void* nextArgument) {
        argument = nextArgument;
        routine.store(next, std::memory_order_release);
    }
};

namespace {

using threads::Thread;
using threads::ThreadSlot;

using threads::kDefaultParkMs;

// All the facility keeps from one life to the next: plain data, made
// before any code runs and never destroyed. The platform's facility lock
// guards `users` and the making and taking of `threads`.
struct Facility {
    std::size_t users = 0;  // holders of retainThreads
    // The live facility, made by the first user and owned here until the
    // last user's release takes it to end it; null in between. Stable
    // while any user holds it, so that a launch reads it without the lock.
    std::atomic<ParkedThreads*> threads{nullptr};
    std::atomic<std::uint32_t> parkMs{kDefaultParkMs};  // kept across lives
};
static_assert(std::is_trivially_destructible<Facility>::value,
              "nothing of the facility is destroyed at exit");

Facility& facility() {
    static Facility state;  // constant-initialised
    return state;
}

// The platform's facility lock, held for a scope.
class FacilityLock {
public:
    FacilityLock() { threads::lockFacility(); }
    ~FacilityLock() { threads::unlockFacility(); }
    FacilityLock(const FacilityLock&) = delete;
    FacilityLock& operator=(const FacilityLock&) = delete;
};

// Every thread of one life of the facility, and every slot it made. Which
// thread takes a routine, and whether a thread retires, is decided under
// the one lock, so that a routine is never handed to a thread that has
// already decided to end.
class ParkedThreads {
public:
    ParkedThreads() = default;
    ParkedThreads(const ParkedThreads&) = delete;
    ParkedThreads& operator=(const ParkedThreads&) = delete;

    // The end of this life: every thread is woken and joined, then every
    // slot freed. Only once no routine can still be running anything but
    // its return, and no launch can come (releaseThreads). Takes no memory.
    ~ParkedThreads() {
        ThreadSlot* const newest = endThreads();
        for (ThreadSlot* slot = newest; slot != nullptr;) {
            ThreadSlot* const older = slot->olderSlot;
            threads::freeWakeup(slot->wakeup);
            slot->~ThreadSlot();
            ::operator delete(slot);
            slot = older;
        }
    }

    // Gives the routine to the thread parked last; false when none is.
    bool handOver(threads::Routine routine, void* argument) {
        ThreadSlot* slot = nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (parked_.empty()) return false;
            slot = parked_.back();
            parked_.pop_back();
        }
        // The slot is this thread's alone now; the wake-up carries the
        // routine over to its own.
        slot->give(routine, argument);
        threads::wake(slot->wakeup);
        return true;
    }

    // Parks the calling thread until a routine is handed to it (true) or
    // the park time passes first, or the facility ends its threads (false:
    // the thread ends, and its slot is kept for a later thread).
    bool park(ThreadSlot& slot) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (ending_) {
                retire(slot);
                return false;
            }
            parked_.push_back(&slot);
        }
        const std::uint32_t parkMs = facility().parkMs.load(std::memory_order_relaxed);
        if (!threads::waitForWake(slot.wakeup, parkMs)) {
            std::unique_lock<std::mutex> lock(mutex_);
            const auto parked = std::find(parked_.begin(), parked_.end(), &slot);
            if (parked != parked_.end()) {
                parked_.erase(parked);
                retire(slot);
                return false;
            }
            // A hand-over, or the end, took this thread just as its time
            // ran out: its wake is on the way.
            lock.unlock();
            while (!threads::waitForWake(slot.wakeup, kDefaultParkMs)) {
            }
        }
        return !slot.end.load(std::memory_order_acquire);
    }

    // A slot for a new thread: a retired thread's, or a new one.
    ThreadSlot* freeSlot() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!spare_.empty()) {
                ThreadSlot* const slot = spare_.back();
                spare_.pop_back();
                return slot;
            }
            // Room for one more slot on the lists first, so that putting a
            // slot back on one never fails.
            if (!reserveRoom(slots_ + 1)) return nullptr;
        }
        // The memory before the wake-up, so that no wake-up is left without
        // a slot.
        void* const memory = ::operator new(sizeof(ThreadSlot), std::nothrow);
        if (memory == nullptr) return nullptr;
        threads::Wakeup* const wakeup = threads::newWakeup();
        if (wakeup == nullptr) {
            ::operator delete(memory);
            return nullptr;
        }
        auto* const slot = new (memory) ThreadSlot{*this, wakeup};
        const std::lock_guard<std::mutex> lock(mutex_);
        slot->olderSlot = newestSlot_;
        newestSlot_ = slot;
        ++slots_;
        return slot;
    }

    // Starts a thread in the slot, which holds its first routine. The new
    // thread waits for its wake-up until its handle is in the slot, so that
    // it can never retire before there is a handle to join.
    bool start(ThreadSlot* slot) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++live_;  // before it starts, so that its retirement never comes first
        }
        Thread* const thread = threads::startThread(slot);
        // A failure's reason outlasts the lock, for the launch's caller.
        const net::KeptError reason;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (thread == nullptr) {
            --live_;
            spare_.push_back(slot);
            return false;
        }
        slot->thread = thread;
        threads::wake(slot->wakeup);
        return true;
    }

    // The process ends, or the library is unloaded: the threads that
    // retired are joined, and any that retires from now on lets itself end
    // unjoined, since nobody may be left to join it.
    void endOfProgram() {
        std::vector<Thread*> retired;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            exiting_ = true;
            retired.swap(retired_);
        }
        for (Thread* thread : retired) threads::joinThread(thread);
    }

    std::size_t parkedCount() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return parked_.size();
    }

    std::size_t liveCount() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return live_;
    }

private:
    // Ends and joins every thread; returns the newest slot, the head of the
    // list of all.
    ThreadSlot* endThreads() {
        ThreadSlot* newest = nullptr;
        std::vector<Thread*> retired;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // A thread still on its way back from its routine retires at its
            // park, to be joined below.
            ending_ = true;
            for (ThreadSlot* slot : parked_) {
                slot->end.store(true, std::memory_order_release);
                --live_;
            }
            parked_.clear();
            newest = newestSlot_;
            for (ThreadSlot* slot = newest; slot != nullptr; slot = slot->olderSlot) {
                slot->joining = slot->thread;
                slot->thread = nullptr;
            }
            retired.swap(retired_);
        }
        for (ThreadSlot* slot = newest; slot != nullptr; slot = slot->olderSlot) {
            if (slot->end.load(std::memory_order_relaxed)) threads::wake(slot->wakeup);
        }
        for (Thread* thread : retired) threads::joinThread(thread);
        for (ThreadSlot* slot = newest; slot != nullptr; slot = slot->olderSlot) {
            if (slot->joining == nullptr) continue;
            threads::joinThread(slot->joining);
            slot->joining = nullptr;
        }
        return newest;
    }

    // The calling thread ends: its slot is free for a later thread. Those
    // that retired before it and have ended are joined now, without waiting
    // for one that has not: a retiring thread that waited for the one
    // before would chain every retirement of a burst into one slow line,
    // and threads that have not ended yet still count against the process's
    // room for threads. This one's handle waits for the next to retire, or
    // for the end.
    // Under the lock.
    void retire(ThreadSlot& slot) {
        --live_;
        spare_.push_back(&slot);
        retired_.erase(std::remove_if(retired_.begin(), retired_.end(), threads::tryJoinThread),
                       retired_.end());
        Thread* const own = slot.thread;
        slot.thread = nullptr;
        if (own == nullptr) return;
        if (!exiting_) {
            try {
                retired_.push_back(own);
                return;
            } catch (const std::bad_alloc&) {
            }
        }
        // Nobody may be left to join it, or there is no room to keep it.
        threads::detachThread(own);
    }

    // Room on the lists for `slots` slots, so that putting one back on any
    // of them never fails.
    bool reserveRoom(std::size_t slots) {
        try {
            parked_.reserve(slots);
            spare_.reserve(slots);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    std::mutex mutex_;
    std::vector<ThreadSlot*> parked_;   // threads waiting for a routine
    std::vector<ThreadSlot*> spare_;    // slots without a thread
    ThreadSlot* newestSlot_ = nullptr;  // every slot made, freed at the end
    std::size_t slots_ = 0;
    std::vector<Thread*> retired_;  // threads that retired, not yet joined
    std::size_t live_ = 0;          // threads started and not retired
    bool ending_ = false;           // the last user's release joins every thread
    bool exiting_ = false;          // the program ends: retiring threads detach
};

// When the process ends, or the library is unloaded, while servers still
// live, the thread that retired last has ended without being joined; it is
// joined then, so that no tool that looks for unjoined threads finds one.
// With no server left there is nothing to do: the last one ended it all.
struct AtTheEndOfTheProgram {
    ~AtTheEndOfTheProgram() {
        const FacilityLock lock;
        ParkedThreads* const live = facility().threads.load(std::memory_order_acquire);
        if (live != nullptr) live->endOfProgram();
    }
};
const AtTheEndOfTheProgram atTheEndOfTheProgram;

}  // namespace

namespace threads {

void runSlot(ThreadSlot* slot) {
    // Its handle is in the slot once this wake comes (ParkedThreads::start).
    while (!waitForWake(slot->wakeup, kDefaultParkMs)) {
    }
    do {
        const Routine routine = slot->routine.load(std::memory_order_acquire);
        routine(slot->argument);
        resetThreadState();
    } while (slot->facility.park(*slot));
}

bool launchDetached(Routine routine, void* argument) {
    // The caller's server holds the facility, which keeps it as it is.
    ParkedThreads* const parked = facility().threads.load(std::memory_order_acquire);
    if (parked == nullptr) return false;
    if (parked->handOver(routine, argument)) return true;
    ThreadSlot* const slot = parked->freeSlot();
    if (slot == nullptr) return false;
    slot->give(routine, argument);
    return parked->start(slot);
}

void retainThreads() {
    Facility& state = facility();
    const FacilityLock lock;
    ++state.users;
    // Without the memory for it, launches fail until a later user makes it.
    if (state.threads.load(std::memory_order_relaxed) == nullptr) {
        state.threads.store(new (std::nothrow) ParkedThreads, std::memory_order_release);
    }
}

void releaseThreads() {
    Facility& state = facility();
    std::unique_ptr<ParkedThreads> ending;
    {
        const FacilityLock lock;
        if (--state.users > 0) return;
        ending.reset(state.threads.exchange(nullptr, std::memory_order_acq_rel));
    }
    // Ended outside the lock: a server made meanwhile makes a facility of
    // its own, and waits for none of this one's threads.
    ending.reset();
}

void setParkMilliseconds(std::uint32_t milliseconds) {
    facility().parkMs.store(milliseconds, std::memory_order_relaxed);
}

std::size_t parkedThreadCount() {
    const FacilityLock lock;
    ParkedThreads* const live = facility().threads.load(std::memory_order_acquire);
    return live == nullptr ? 0 : live->parkedCount();
}

std::size_t liveThreadCount() {
    const FacilityLock lock;
    ParkedThreads* const live = facility().threads.load(std::memory_order_acquire);
    return live == nullptr ? 0 : live->liveCount();
}

}  // namespace threads

}  // namespace brellind::detail
