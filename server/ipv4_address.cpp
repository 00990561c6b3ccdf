// SPDX-License-Identifier: MIT
#include "ipv4_address.h"

#include <cstring>

namespace brellind::detail {

namespace {

constexpr int kMaxParts = 4;
constexpr std::uint64_t kMaxValue = 0xFFFFFFFFu;

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads one part at *at and moves past it. False when no digit of its base
// follows, or its value does not fit 32 bits.
bool readPart(const char*& at, std::uint32_t* part) {
    int base = 10;
    if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
        base = 16;
        at += 2;
    } else if (at[0] == '0') {
        base = 8;  // the leading 0 is a digit of its own, so "0" reads as 0
    }
    std::uint64_t value = 0;
    const char* const first = at;
    for (int digit = digitValue(*at); digit >= 0 && digit < base; digit = digitValue(*++at)) {
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        if (value > kMaxValue) return false;
    }
    *part = static_cast<std::uint32_t>(value);
    return at != first;
}

}  // namespace

bool parseIPv4(const char* text, std::uint32_t* address) {
    if (text == nullptr) return false;
    std::uint32_t parts[kMaxParts];
    int count = 0;
    for (const char* at = text;;) {
        if (count == kMaxParts || !readPart(at, &parts[count])) return false;
        ++count;
        if (*at == '\0') break;
        if (*at++ != '.') return false;
    }

    // Every part but the last is one byte; the last fills the rest.
    std::uint32_t host = 0;
    for (int i = 0; i < count - 1; ++i) {
        if (parts[i] > 0xFF) return false;
        host |= parts[i] << (24 - 8 * i);
    }
    const int lastBits = 32 - 8 * (count - 1);
    const std::uint32_t last = parts[count - 1];
    if (lastBits < 32 && last >> lastBits != 0) return false;
    host |= last;

    const unsigned char bytes[4] = {
        static_cast<unsigned char>(host >> 24), static_cast<unsigned char>(host >> 16),
        static_cast<unsigned char>(host >> 8), static_cast<unsigned char>(host)};
    std::memcpy(address, bytes, sizeof bytes);
    return true;
}

}  // namespace brellind::detail
