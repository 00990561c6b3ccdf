// SPDX-License-Identifier: MIT
// The waiter's deadlines: a binary min-heap of records that each know their
// own place in it, so that a record's deadline can move, and the record
// leave, in logarithmic time wherever it lies. Nothing is allocated but the
// heap's own array, which only grows.
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "deadline.h"

namespace brellind::detail {

// A record in the heap has `Clock::time_point deadline` and
// `std::size_t heapIndex` members, which only the heap writes.
template <typename Record>
class DeadlineHeap {
public:
    static constexpr std::size_t kNotIn = static_cast<std::size_t>(-1);

    bool empty() const { return records_.empty(); }
    std::size_t size() const { return records_.size(); }
    Record* earliest() const { return records_.empty() ? nullptr : records_.front(); }
    static bool holds(const Record& record) { return record.heapIndex != kNotIn; }

    // False when no memory is left for it; the record is then not in.
    bool insert(Record& record, Clock::time_point deadline) {
        try {
            records_.push_back(&record);
        } catch (const std::bad_alloc&) {
            return false;
        }
        record.deadline = deadline;
        record.heapIndex = records_.size() - 1;
        up(record.heapIndex);
        return true;
    }

    void move(Record& record, Clock::time_point deadline) {
        const bool earlier = deadline < record.deadline;
        record.deadline = deadline;
        if (earlier) {
            up(record.heapIndex);
        } else {
            down(record.heapIndex);
        }
    }

    // Moves the deadline of every record `which` picks to `deadline`, where
    // that is sooner, and rebuilds the heap once.
    template <typename Which>
    void bringForward(Clock::time_point deadline, Which which) {
        for (Record* record : records_) {
            if (deadline < record->deadline && which(*record)) record->deadline = deadline;
        }
        for (std::size_t at = records_.size() / 2; at-- > 0;) down(at);
    }

    void remove(Record& record) {
        const std::size_t at = record.heapIndex;
        Record* const last = records_.back();
        records_.pop_back();
        record.heapIndex = kNotIn;
        if (last == &record) return;
        place(last, at);
        up(at);
        down(last->heapIndex);
    }

private:
    void place(Record* record, std::size_t at) {
        records_[at] = record;
        record->heapIndex = at;
    }

    void up(std::size_t at) {
        Record* const record = records_[at];
        while (at > 0) {
            const std::size_t parent = (at - 1) / 2;
            if (!(record->deadline < records_[parent]->deadline)) break;
            place(records_[parent], at);
            at = parent;
        }
        place(record, at);
    }

    void down(std::size_t at) {
        Record* const record = records_[at];
        const std::size_t count = records_.size();
        for (;;) {
            std::size_t child = 2 * at + 1;
            if (child >= count) break;
            if (child + 1 < count && records_[child + 1]->deadline < records_[child]->deadline) {
                ++child;
            }
            if (!(records_[child]->deadline < record->deadline)) break;
            place(records_[child], at);
            at = child;
        }
        place(record, at);
    }

    std::vector<Record*> records_;
};

}  // namespace brellind::detail
