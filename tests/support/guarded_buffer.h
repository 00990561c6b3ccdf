// Bytes placed flush against an unreadable page, so that reading or writing
// even one byte past their end crashes the test instead of passing by luck.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

class GuardedBuffer {
public:
    // Holds `bytes` followed by one NUL, the NUL being the last readable byte.
    explicit GuardedBuffer(std::string_view bytes) {
        page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        span_ = (bytes.size() + 1 + page_ - 1) / page_ * page_ + page_;
        void* mapped =
            ::mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = static_cast<char*>(mapped);
        ::mprotect(base_ + span_ - page_, page_, PROT_NONE);
        data_ = base_ + span_ - page_ - (bytes.size() + 1);
        std::memcpy(data_, bytes.data(), bytes.size());
        data_[bytes.size()] = '\0';
    }
    ~GuardedBuffer() { ::munmap(base_, span_); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    char* data() { return data_; }

private:
    std::size_t page_ = 0;
    std::size_t span_ = 0;
    char* base_ = nullptr;
    char* data_ = nullptr;
};
