// SPDX-License-Identifier: MIT
// The thread facility: a thread whose routine has returned parks for a
// while, and the next routine is handed to it instead of to a new thread,
// which spares the accept loop the cost of starting one for every
// connection. Connections are never queued or refused: when no parked
// thread is free, a new one starts at once. Parked threads are kept last
// in, first out, so that the one handed a routine has the warmest caches.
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
    // Published with release and taken with acquire, so that the hand-over
    // is ordered by the language's own rules, whatever the wake-up is.
    std::atomic<Routine> routine{nullptr};
    void* argument = nullptr;

    void give(Routine next, void* nextArgument) {
        argument = nextArgument;
        routine.store(next, std::memory_order_release);
    }
};

namespace {

using threads::ThreadSlot;

constexpr std::uint32_t kDefaultParkMs = 5000;

// Every parked thread of the process. Which thread takes a routine, and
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
    // the park time passes first (false: the thread ends, and its slot is
    // kept for a later thread).
    bool park(ThreadSlot& slot) {
        std::chrono::milliseconds parkTime{};
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            parked_.push_back(&slot);
            parkTime = parkTime_;
        }
        if (threads::waitForWake(slot.wakeup, static_cast<std::uint32_t>(parkTime.count()))) {
            return true;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const auto parked = std::find(parked_.begin(), parked_.end(), &slot);
            if (parked != parked_.end()) {
                parked_.erase(parked);
                spare_.push_back(&slot);
                --live_;
                return false;
            }
        }
        // A hand-over took this thread just as its time ran out: its wake
        // is on the way.
        while (!threads::waitForWake(slot.wakeup, kDefaultParkMs)) {
        }
        return true;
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
        }
        // The memory first, so that no wake-up is left without a slot.
        void* const memory = ::operator new(sizeof(ThreadSlot), std::nothrow);
        if (memory == nullptr) return nullptr;
        threads::Wakeup* const wakeup = threads::newWakeup();
        if (wakeup == nullptr) {
            ::operator delete(memory);
            return nullptr;
        }
        return new (memory) ThreadSlot{wakeup};
    }

    // Takes back a slot whose thread could not be started.
    void giveBack(ThreadSlot* slot) {
        const std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(slot);
    }

    void started() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++live_;
    }

    void retired() {
        const std::lock_guard<std::mutex> lock(mutex_);
        --live_;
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
    std::mutex mutex_;
    std::vector<ThreadSlot*> parked_;
    std::vector<ThreadSlot*> spare_;  // slots of retired threads, never freed
    std::size_t live_ = 0;            // threads started and not retired
    std::chrono::milliseconds parkTime_{kDefaultParkMs};
};

// Never destroyed: detached threads may park until the very end.
ParkedThreads& parkedThreads() {
    static auto* const threads = new ParkedThreads;
    return *threads;
}

}  // namespace

namespace threads {

void runSlot(ThreadSlot* slot) {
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
    // Counted before it starts, so that its retirement never comes first.
    parked.started();
    if (!startThread(slot)) {
        parked.retired();
        parked.giveBack(slot);
        return false;
    }
    return true;
}

void setParkMilliseconds(std::uint32_t milliseconds) {
    parkedThreads().setParkTime(std::chrono::milliseconds(milliseconds));
}

std::size_t parkedThreadCount() { return parkedThreads().parkedCount(); }

std::size_t liveThreadCount() { return parkedThreads().liveCount(); }

}  // namespace threads

}  // namespace brellind::detail
