// SPDX-License-Identifier: MIT
// An ordered map of borrowed C strings, used for query parameters and
// response headers.
#pragma once

#include <cstring>
#include <map>

namespace brellind {

// Orders names by their bytes as unsigned values, a prefix first: strcmp
// order, so matching is case-sensitive and "Server" sorts before "server".
struct UnsignedByteLess {
    bool operator()(const char* left, const char* right) const {
        return std::strcmp(left, right) < 0;
    }
};

// Names and values are borrowed: the map never copies, changes or frees the
// strings, so they must outlive it. Indexing a missing name inserts it with a
// null value, which therefore stands for "not given". Brellind names it as a
// member, so a derived class writes it unqualified.
using StringMap = std::map<const char*, const char*, UnsignedByteLess>;

}  // namespace brellind
