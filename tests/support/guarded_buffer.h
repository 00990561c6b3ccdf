// SPDX-License-Identifier: MIT
// Bytes placed flush against an unreadable page, so that reading or writing
// even one byte past their end crashes the test instead of passing by luck.
#pragma once

#include <cstring>
#include <string_view>

#include "support/test_platform.h"

class GuardedBuffer {
public:
    // Holds `bytes` followed by one NUL, the NUL being the last readable byte.
    explicit GuardedBuffer(std::string_view bytes) {
        page_ = testos::pageSize();
        span_ = (bytes.size() + 1 + page_ - 1) / page_ * page_ + page_;
        base_ = testos::mapPages(span_);
        testos::forbidAccess(base_ + span_ - page_, page_);
        data_ = base_ + span_ - page_ - (bytes.size() + 1);
        std::memcpy(data_, bytes.data(), bytes.size());
        data_[bytes.size()] = '\0';
    }
    ~GuardedBuffer() { testos::unmapPages(base_, span_); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    char* data() { return data_; }

private:
    std::size_t page_ = 0;
    std::size_t span_ = 0;
    char* base_ = nullptr;
    char* data_ = nullptr;
};
