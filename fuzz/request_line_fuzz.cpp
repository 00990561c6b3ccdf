// SPDX-License-Identifier: MIT
// Fuzzes the request-line walk. The walk cuts a line from the network in
// place, and the server hands the path and every parameter it finds straight
// to onRequest, which reads them as C strings while the buffer lives. So a
// pointer that leaves the buffer, a string without its NUL inside it, a null
// value, or a byte other than a delimiter that the walk changed, is a wrong
// answer or a read of someone else's memory for every handler. Any of these
// traps here, and AddressSanitizer catches any access past held[count].
// Last, the walk must agree with the plain reading of its rules on the path
// and on every parameter.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "plain_reading.h"
#include "request_intake.h"
#include "request_line.h"

using namespace brellind::detail;

namespace {

bool isDelimiter(std::uint8_t byte) {
    return byte == ' ' || byte == '?' || byte == '&' || byte == '=';
}

// True when `text` points into [begin, end] and a NUL ends it by `end`.
bool isStringInside(const char* text, const char* begin, const char* end) {
    if (text < begin || text > end) return false;
    return std::memchr(text, '\0', static_cast<std::size_t>(end - text) + 1) != nullptr;
}

void check(bool holds) {
    if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t count = std::min(size, static_cast<std::size_t>(kRequestWindow));

    // Exactly count + 1 bytes, the last one NUL, as the intake hands them over.
    std::unique_ptr<char[]> held(new char[count + 1]);
    if (count > 0) std::memcpy(held.get(), data, count);
    held[count] = '\0';
    const char* const begin = held.get();
    const char* const end = begin + count;

    brellind::StringMap params;
    const char* const path = walkRequestLine(held.get(), static_cast<int>(count), params);

    check(held[count] == '\0');
    check(path == nullptr || isStringInside(path, begin, end));
    for (const auto& [name, value] : params) {
        check(value != nullptr);
        check(isStringInside(name, begin, end));
        check(isStringInside(value, begin, end));
    }
    // The walk only ever overwrites a delimiter, and only with NUL.
    for (std::size_t at = 0; at < count; ++at) {
        const std::uint8_t before = data[at];
        const std::uint8_t after = static_cast<std::uint8_t>(held[at]);
        if (after != before) check(isDelimiter(before) && after == '\0');
    }

    check(plain::agrees(plain::walk(std::string(reinterpret_cast<const char*>(data), count)), path,
                        params));
    return 0;
}
