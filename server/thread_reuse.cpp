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
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "platform.h"

namespace {

constexpr std::uint32_t kDefaultParkMs = 5000;

// A thread's slot: the routine handed to it, and its own wake-up. Slots
// outlive their threads: a retired thread's slot waits for the next new
// thread, so that a wake-up sent late never reaches freed memory.
struct Worker {
    std::condition_variable wake;
    threads::Routine routine = nullptr;
    void* argument = nullptr;
};

// Every parked thread of the process. The hand-over and a thread's
// retirement are decided under the one lock, so that a routine is never
// handed to a thread that has already decided to end.
class ParkedThreads {
public:
    // Gives the routine to the thread parked last; false when none is.
    bool handOver(threads::Routine routine, void* argument) {
        Worker* worker = nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (parked_.empty()) return false;
            worker = parked_.back();
            parked_.pop_back();
            worker->routine = routine;
            worker->argument = argument;
        }
        // Outside the lock, so that the woken thread does not wait for it.
        worker->wake.notify_one();
        return true;
    }

    // Parks the calling thread until a routine is handed to it (true) or
    // the park time passes first (false: the thread ends, and its slot is
    // kept for a later thread).
    bool park(Worker& worker) {
        std::unique_lock<std::mutex> lock(mutex_);
        parked_.push_back(&worker);
        if (worker.wake.wait_for(lock, parkTime_, [&] { return worker.routine != nullptr; })) {
            return true;
        }
        parked_.erase(std::find(parked_.begin(), parked_.end(), &worker));
        spare_.push_back(&worker);
        return false;
    }

    // A slot for a new thread: a retired thread's, or a new one.
    Worker* slot() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!spare_.empty()) {
                Worker* const worker = spare_.back();
                spare_.pop_back();
                return worker;
            }
        }
        return new (std::nothrow) Worker;
    }

    // Takes back a slot whose thread could not be started.
    void giveBack(Worker* worker) {
        const std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(worker);
    }

    void setParkTime(std::chrono::milliseconds time) {
        const std::lock_guard<std::mutex> lock(mutex_);
        parkTime_ = time;
    }

private:
    std::mutex mutex_;
    std::vector<Worker*> parked_;
    std::vector<Worker*> spare_;  // slots of retired threads, never freed
    std::chrono::milliseconds parkTime_{kDefaultParkMs};
};

// Never destroyed: detached threads may park until the very end.
ParkedThreads& parkedThreads() {
    static auto* const threads = new ParkedThreads;
    return *threads;
}

std::uint32_t runWorker(void* slot) {
    Worker& worker = *static_cast<Worker*>(slot);
    do {
        worker.routine(worker.argument);
        worker.routine = nullptr;
        threads::resetThreadState();
    } while (parkedThreads().park(worker));
    return 0;
}

}  // namespace

namespace threads {

bool launchDetached(Routine routine, void* argument) {
    ParkedThreads& parked = parkedThreads();
    if (parked.handOver(routine, argument)) return true;
    Worker* const worker = parked.slot();
    if (worker == nullptr) return false;
    worker->routine = routine;
    worker->argument = argument;
    if (!startThread(runWorker, worker)) {
        worker->routine = nullptr;
        parked.giveBack(worker);
        return false;
    }
    return true;
}

void setParkMilliseconds(std::uint32_t milliseconds) {
    parkedThreads().setParkTime(std::chrono::milliseconds(milliseconds));
}

}  // namespace threads
