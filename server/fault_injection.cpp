// SPDX-License-Identifier: MIT
// The test builds' table of injected failures, one row per call.
#include "fault_injection.h"

#include <atomic>
#include <mutex>

namespace brellind::detail {

namespace {

struct Injection {
    int skip = 0;
    int times = 0;  // -1: every call
    int error = 0;
    int calls = 0;  // since the injection
};

class Injections {
public:
    void inject(faults::Call call, int skip, int times, int error) {
        const std::lock_guard<std::mutex> lock(mutex_);
        rows_[static_cast<int>(call)] = Injection{skip, times, error};
        armed_ = true;
    }

    void clear() {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (Injection& row : rows_) row = Injection{};
        armed_ = false;
        everySetReceives = false;
    }

    bool fails(faults::Call call, int* error) {
        // Most tests inject nothing: their calls take no lock.
        if (!armed_.load(std::memory_order_relaxed)) return false;
        const std::lock_guard<std::mutex> lock(mutex_);
        Injection& row = rows_[static_cast<int>(call)];
        ++row.calls;
        if (row.times == 0) return false;
        if (row.skip > 0) {
            --row.skip;
            return false;
        }
        if (row.times > 0) --row.times;
        *error = row.error;
        return true;
    }

    int calls(faults::Call call) {
        const std::lock_guard<std::mutex> lock(mutex_);
        return rows_[static_cast<int>(call)].calls;
    }

    std::atomic<bool> everySetReceives{false};

private:
    std::mutex mutex_;
    std::atomic<bool> armed_{false};  // since the last clear
    Injection rows_[static_cast<int>(faults::Call::kCount)];
};

// Never destroyed: detached threads may make platform calls until the end.
Injections& injections() {
    static auto* const table = new Injections;
    return *table;
}

}  // namespace

namespace faults {

void inject(Call call, int skip, int times, int error) {
    injections().inject(call, skip, times, error);
}

void clear() { injections().clear(); }

bool fails(Call call, int* error) { return injections().fails(call, error); }

int calls(Call call) { return injections().calls(call); }

void setEverySetReceives(bool receives) { injections().everySetReceives = receives; }

bool everySetReceives() { return injections().everySetReceives; }

}  // namespace faults

}  // namespace brellind::detail
