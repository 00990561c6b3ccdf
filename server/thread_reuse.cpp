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

// A parked thread's slot: the routine handed to it, and its own wake-up.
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
        const std::lock_guard<std::mutex> lock(mutex_);
        if (parked_.empty()) return false;
        Worker* const worker = parked_.back();
        parked_.pop_back();
        worker->routine = routine;
        worker->argument = argument;
        // Under the lock: the worker, and so its wake-up, cannot be gone.
        worker->wake.notify_one();
        return true;
    }

    // Parks the calling thread until a routine is handed to it (true) or
    // the park time passes first (false: the thread ends).
    bool park(Worker& worker) {
        std::unique_lock<std::mutex> lock(mutex_);
        parked_.push_back(&worker);
        if (worker.wake.wait_for(lock, parkTime_, [&] { return worker.routine != nullptr; })) {
            return true;
        }
        parked_.erase(std::find(parked_.begin(), parked_.end(), &worker));
        return false;
    }

    void setParkTime(std::chrono::milliseconds time) {
        const std::lock_guard<std::mutex> lock(mutex_);
        parkTime_ = time;
    }

private:
    std::mutex mutex_;
    std::vector<Worker*> parked_;
    std::chrono::milliseconds parkTime_{kDefaultParkMs};
};

// Never destroyed: detached threads may park until the very end.
ParkedThreads& parkedThreads() {
    static auto* const threads = new ParkedThreads;
    return *threads;
}

struct FirstRoutine {
    threads::Routine routine;
    void* argument;
};

std::uint32_t runWorker(void* first) {
    Worker worker;
    worker.routine = static_cast<FirstRoutine*>(first)->routine;
    worker.argument = static_cast<FirstRoutine*>(first)->argument;
    delete static_cast<FirstRoutine*>(first);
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
    if (parkedThreads().handOver(routine, argument)) return true;
    auto* first = new (std::nothrow) FirstRoutine{routine, argument};
    if (first == nullptr) return false;
    if (!startThread(runWorker, first)) {
        delete first;
        return false;
    }
    return true;
}

void setParkMilliseconds(std::uint32_t milliseconds) {
    parkedThreads().setParkTime(std::chrono::milliseconds(milliseconds));
}

}  // namespace threads
