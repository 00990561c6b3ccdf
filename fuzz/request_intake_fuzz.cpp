// SPDX-License-Identifier: MIT
// Fuzzes the intake and the walk together, as a connection sees them: the
// input is a stream of bytes and the sizes in which it arrives, and every
// receive asks for what is left of the 2048-byte buffer, as the worker's
// does. The bytes held when the intake ends, and what the walk makes of
// them, must agree with the plain reading; the buffer is exactly 2048
// bytes, so AddressSanitizer catches a receive or a NUL written past it.
//
// Input: one byte n, then n % 16 size bytes (a receive delivers at most
// 1 + 16 * byte of them, cycling through the sizes; none: all at once),
// then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plain_reading.h"
#include "request_intake.h"
#include "request_line.h"

using namespace brellind::detail;

namespace {

constexpr std::size_t kMaxSizes = 16;
constexpr std::size_t kSizeStep = 16;

void check(bool holds) {
    if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t sizeCount = std::min<std::size_t>(data[0] % kMaxSizes, size - 1);
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < sizeCount; ++i) sizes.push_back(1 + kSizeStep * data[1 + i]);
    const std::string stream(reinterpret_cast<const char*>(data) + 1 + sizeCount,
                             size - 1 - sizeCount);

    // The worker's intake, over receives cut from the stream.
    std::unique_ptr<char[]> buffer(new char[kRequestBuffer]);
    std::vector<std::size_t> receiveEnds;
    std::size_t sent = 0;
    int held = 0;
    bool done = false;
    for (std::size_t piece = 0; !done && sent < stream.size(); ++piece) {
        const std::size_t deliverable =
            sizes.empty() ? stream.size() - sent : sizes[piece % sizes.size()];
        const std::size_t asked = static_cast<std::size_t>(kRequestBuffer - held);
        const std::size_t got = std::min({deliverable, asked, stream.size() - sent});
        std::memcpy(buffer.get() + held, stream.data() + sent, got);
        sent += got;
        receiveEnds.push_back(sent);
        held = takeReceived(buffer.get(), held, static_cast<int>(got), &done);
        check(held >= 0 && held <= kRequestWindow);
    }

    std::string expectedHeld;
    const bool expectedDone = plain::intake(stream, receiveEnds, &expectedHeld);
    check(done == expectedDone);
    if (!done) return 0;
    check(std::string(buffer.get(), static_cast<std::size_t>(held)) == expectedHeld);

    buffer[held] = '\0';
    brellind::StringMap params;
    const char* const path = walkRequestLine(buffer.get(), held, params);
    check(plain::agrees(plain::walk(expectedHeld), path, params));
    return 0;
}
