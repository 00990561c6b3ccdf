// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brellind/string_map.h"

namespace {

std::vector<std::string> namesInOrder(const brellind::StringMap& map) {
    std::vector<std::string> names;
    for (const auto& entry : map) names.emplace_back(entry.first);
    return names;
}

TEST(StringMap, OrdersByUnsignedBytesWithPrefixFirst) {
    brellind::StringMap map;
    for (const char* name :
         {"server", "Server", "Content-Type", "Connection", "Conn", "\xC3\xA9", "~", "", "a"}) {
        map[name] = "v";
    }
    EXPECT_EQ(namesInOrder(map),
              (std::vector<std::string>{"", "Conn", "Connection", "Content-Type", "Server", "a",
                                        "server", "~", "\xC3\xA9"}));
}

TEST(StringMap, LookupOrInsertLeavesANullValue) {
    brellind::StringMap map;
    EXPECT_EQ(map["hello"], nullptr);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.count("hello"), 1u);
}

TEST(StringMap, MatchesByContentNotAddress) {
    brellind::StringMap map;
    char first[] = "key";
    char second[] = "key";
    map[first] = "1";
    map[second] = "2";
    EXPECT_EQ(map.size(), 1u);
    EXPECT_STREQ(map["key"], "2");
    EXPECT_EQ(map.count("Key"), 0u);
}

// The idiom the docs give for a header map: find and count look without
// inserting, so no null entry is left for the writer to send as "(null)".
TEST(StringMap, FindAndCountLookWithoutInserting) {
    brellind::StringMap headers;
    EXPECT_EQ(headers.count("Content-Type"), 0u);
    auto type = headers.find("Content-Type");
    if (type == headers.end()) headers["Content-Type"] = "text/plain";
    EXPECT_EQ(headers.find("Server"), headers.end());
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_STREQ(headers.begin()->second, "text/plain");
}

}  // namespace
