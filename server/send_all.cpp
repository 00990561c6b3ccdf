#include "send_all.h"

#include <algorithm>
#include <climits>

bool sendAll(SOCKET socket, const char* bytes, std::size_t length, int stallMs, bool more) {
    while (length > 0) {
        const int piece = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
        const int sent = net::sendSome(socket, bytes, piece, stallMs, more);
        if (sent <= 0) return false;
        bytes += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}
