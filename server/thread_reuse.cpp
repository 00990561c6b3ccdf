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
// A reused thread keeps its thread-local values from one routine to the
// next (a handler's among them); its signal mask and error numbers are
// reset in between.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <vector>

#include "platform.h"
#include "thread_reuse.h"

namespace brellind::detail {

// A thread's slot: the routine handed to it, and its own wake-up. Slots
// outlive their threads: a retired thread's slot waits for the next new
// thread, so that a wake-up sent late never reaches freed memory.
struct threads::ThreadSlot {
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
    // The slot made before this one: every slot stays on this list for
    // good, so that the ending can walk it without the lock.
    ThreadSlot* olderSlot = nullptr;

    void give(Routine next, void* nextArgument) {
        argument = nextArgument;
        routine.store(next, std::memory_order_release);
    }
};

namespace {

using threads::Thread;
using threads::ThreadSlot;

constexpr std::uint32_t kDefaultParkMs = 5000;

// Every thread of the process's facility. Which thread takes a routine, and
// whether a thread retires, is decided under the one lock, so that a
// routine is never handed to a thread that has already decided to end.
class ParkedThreads {
public:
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
        std::chrono::milliseconds parkTime{};
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (ending_) {
                retire(slot);
                return false;
            }
            parked_.push_back(&slot);
            parkTime = parkTime_;
        }
        if (!threads::waitForWake(slot.wakeup, static_cast<std::uint32_t>(parkTime.count()))) {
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
        auto* const slot = new (memory) ThreadSlot{wakeup};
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

    void retain() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++users_;
    }

    // The last user's release ends and joins every thread. A user that
    // comes meanwhile starts threads that are not waited for here; they
    // retire at their first park while the end lasts, to be joined by the
    // next. Takes no memory, since a destructor calls it.
    void release() {
        const std::lock_guard<std::mutex> oneEndAtATime(endMutex_);
        ThreadSlot* newest = nullptr;
        std::vector<Thread*> retired;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (--users_ > 0) return;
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
        const std::lock_guard<std::mutex> lock(mutex_);
        for (ThreadSlot* slot = newest; slot != nullptr; slot = slot->olderSlot) {
            if (!slot->end.load(std::memory_order_relaxed)) continue;
            slot->end.store(false, std::memory_order_relaxed);
            spare_.push_back(slot);  // room was reserved when it was made
        }
        ending_ = false;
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

    void setParkTime(std::chrono::milliseconds time) {
        const std::lock_guard<std::mutex> lock(mutex_);
        parkTime_ = time;
    }

private:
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
    std::mutex endMutex_;               // one ending at a time
    std::vector<ThreadSlot*> parked_;   // threads waiting for a routine
    std::vector<ThreadSlot*> spare_;    // slots without a thread
    ThreadSlot* newestSlot_ = nullptr;  // every slot made, never freed
    std::size_t slots_ = 0;
    std::vector<Thread*> retired_;  // threads that retired, not yet joined
    std::size_t live_ = 0;          // threads started and not retired
    std::size_t users_ = 0;         // holders of retainThreads
    bool ending_ = false;           // the last user's release joins every thread
    bool exiting_ = false;          // the program ends: retiring threads detach
    std::chrono::milliseconds parkTime_{kDefaultParkMs};
};

// Never destroyed: threads may still park while the process ends.
ParkedThreads& parkedThreads() {
    static auto* const threads = new ParkedThreads;
    return *threads;
}

// When the process ends, or the library is unloaded, while servers still
// live, the thread that retired last has ended without being joined; it is
// joined then, so that no tool that looks for unjoined threads finds one.
struct AtTheEndOfTheProgram {
    ~AtTheEndOfTheProgram() { parkedThreads().endOfProgram(); }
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
    } while (parkedThreads().park(*slot));
}

bool launchDetached(Routine routine, void* argument) {
    ParkedThreads& parked = parkedThreads();
    if (parked.handOver(routine, argument)) return true;
    ThreadSlot* const slot = parked.freeSlot();
    if (slot == nullptr) return false;
    slot->give(routine, argument);
    return parked.start(slot);
}

void retainThreads() { parkedThreads().retain(); }

void releaseThreads() { parkedThreads().release(); }

void setParkMilliseconds(std::uint32_t milliseconds) {
    parkedThreads().setParkTime(std::chrono::milliseconds(milliseconds));
}

std::size_t parkedThreadCount() { return parkedThreads().parkedCount(); }

std::size_t liveThreadCount() { return parkedThreads().liveCount(); }

}  // namespace threads

}  // namespace brellind::detail
