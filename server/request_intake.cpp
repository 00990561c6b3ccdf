// SPDX-License-Identifier: MIT
#include "request_intake.h"

#include <cstddef>
#include <cstring>

namespace brellind::detail {

// Searches only the new bytes, since an earlier line feed had already set *done.
int takeReceived(const char* buffer, int held, int got, bool* done) {
    const bool sawLineFeed =
        std::memchr(buffer + held, '\n', static_cast<std::size_t>(got)) != nullptr;
    held += got;
    // Exactly full is not over: 1000 held plus 24 without a line feed reads on.
    if (held > kRequestWindow) {
        *done = true;
        return kRequestWindow;
    }
    *done = sawLineFeed;
    return held;
}

}  // namespace brellind::detail
