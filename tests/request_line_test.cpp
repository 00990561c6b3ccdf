// SPDX-License-Identifier: MIT
// The request-line walk, case by case, on bytes flush against a guard page.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>

#include "request_line.h"
#include "support/case_name.h"
#include "support/guarded_buffer.h"

using namespace brellind::detail;

namespace {

using Params = std::map<std::string, std::string>;

// One row of the table: the bytes handed to the walk and the outcome expected of it. The name
// labels the row in test output, so keep it distinct from the others.
struct WalkCase {
    const char* name;
    // Length-counted, so a row can hold a NUL; such a row must pass its length explicitly, since
    // building from a bare literal would stop at the NUL.
    std::string held;                 // the bytes the intake held
    // An empty string is a different outcome from nullopt: "GET ?x=1 HTTP/1.1" has an empty path,
    // while "GET" alone has none.
    std::optional<std::string> path;  // nullopt: no path, onRequest not called
    // Compared only when a path is expected, so whatever is written here in a nullopt row goes
    // unchecked.
    Params params;
};

// Adds the line's own end plus the empty line that closes a request head without header fields.
std::string withCrLf(const std::string& line) { return line + "\r\n\r\n"; }

// Runs the walk on a case's bytes; parameter values come back as strings,
// a null one as "(null)" so that a missing value cannot pass unseen.
struct WalkResult {
    std::optional<std::string> path;
    Params params;
};

// The walk returns pointers into the buffer, which dies when this function returns, so everything
// is copied into strings first. Copying the path reads up to a NUL, so a path that runs to the end
// of the held bytes, as in "GET /abc", needs one right behind it.
WalkResult walk(const std::string& held) {
    GuardedBuffer buffer(held);
    brellind::StringMap params;
    const char* path = walkRequestLine(buffer.data(), static_cast<int>(held.size()), params);
    WalkResult result;
    if (path != nullptr) result.path = path;
    for (const auto& [name, value] : params) result.params[name] = value ? value : "(null)";
    return result;
}

// The rows pin down when a pending parameter is stored: at the next ampersand or at the space
// behind the target, but not at a question mark, a line feed or the end of the bytes. So
// "/a?x=1&y=2" followed by a space yields x and y, while followed directly by CR LF it yields only
// x.
const WalkCase kCases[] = {
    {"query", withCrLf("GET /a?x=1&y=2 HTTP/1.1"), "/a", {{"x", "1"}, {"y", "2"}}},
    {"root", withCrLf("GET / HTTP/1.1"), "/", {}},
    {"equals ends the path", withCrLf("GET /a=b HTTP/1.1"), "/a", {}},
    {"two spaces give the empty path", withCrLf("GET  /a HTTP/1.1"), "", {}},
    {"ampersand opens parameters", withCrLf("GET /a&x=1 HTTP/1.1"), "/a", {{"x", "1"}}},
    {"last occurrence wins", withCrLf("GET /a?x=1&x=2 HTTP/1.1"), "/a", {{"x", "2"}}},
    {"second question mark drops the pending one",
     withCrLf("GET /a?x=1?y=2 HTTP/1.1"),
     "/a",
     {{"y", "2"}}},
    {"further equals restarts the value", withCrLf("GET /a?x=1=2 HTTP/1.1"), "/a", {{"x", "2"}}},
    {"empty value", withCrLf("GET /a?x= HTTP/1.1"), "/a", {{"x", ""}}},
    {"empty name", withCrLf("GET /a?=1 HTTP/1.1"), "/a", {{"", "1"}}},
    {"query without path", withCrLf("GET ?x=1 HTTP/1.1"), "", {{"x", "1"}}},
    {"leading space makes the method the path", withCrLf(" GET / HTTP/1.1"), "GET", {}},
    {"walk ends at the space behind the target", withCrLf("GET /a b c"), "/a", {}},
    {"nothing is decoded", withCrLf("GET /a%20b?q=1+2 HTTP/1.1"), "/a%20b", {{"q", "1+2"}}},
    {"no version: last parameter not stored", withCrLf("GET /a?x=1&y=2"), "/a", {{"x", "1"}}},
    {"no version: path runs to the end of the held bytes", withCrLf("GET /a"), "/a\r\n\r\n", {}},
    {"no space", withCrLf("GET"), std::nullopt, {}},
    {"empty line", "\r\n", std::nullopt, {}},
    {"nothing held", "", std::nullopt, {}},
    {"parameters in the method give no path", withCrLf("GET?x=1 / HTTP/1.1"), std::nullopt, {}},
    // A parameter without "=" is present with the empty value, never with
    // the value of an earlier "=".
    {"bare name", withCrLf("GET /a?x HTTP/1.1"), "/a", {{"x", ""}}},
    {"bare name after a value", withCrLf("GET /a?x=1&y HTTP/1.1"), "/a", {{"x", "1"}, {"y", ""}}},
    {"bare empty name", withCrLf("GET /a? HTTP/1.1"), "/a", {{"", ""}}},
    {"equals in the method is not inherited", withCrLf("GET=v /a?y HTTP/1.1"), "/a", {{"y", ""}}},
    {"bare ampersand in the path", withCrLf("GET /a& HTTP/1.1"), "/a", {{"", ""}}},
    // Bytes that are no delimiters pass, a NUL among them.
    {"NUL ends the path, not the walk",
     std::string("GET /a\0b?x=1 HTTP/1.1\r\n", 24),
     "/a",
     {{"x", "1"}}},
    {"tab and hash are ordinary", withCrLf("GET /a#f\tb HTTP/1.1"), "/a#f\tb", {}},
    {"bare line feed ends the line", "GET /a?x=1 HTTP/1.1\nHost: h\n\n", "/a", {{"x", "1"}}},
    {"pending parameter at a line feed is not stored", "GET /a?x=1\nHost: h", "/a", {}},
    {"held bytes end inside the path", "GET /abc", "/abc", {}},
    {"held bytes end inside a parameter", "GET /a?x=1", "/a", {}},
    {"held bytes end at a delimiter", "GET /a?", "/a", {}},
    {"held bytes end at a space", "GET ", "", {}},
};

// GoogleTest registers the table's tests under "Table/RequestLineWalk", which keeps them apart
// from the plain tests below that use the same suite name.
class RequestLineWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(RequestLineWalk, CutsPathAndParameters) {
    const WalkCase& c = GetParam();
    const WalkResult result = walk(c.held);
    EXPECT_EQ(result.path, c.path);
    // Without a path the parameters are left unchecked, since onRequest is not called and nobody
    // reads them.
    if (c.path) {
        EXPECT_EQ(result.params, c.params);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RequestLineWalk, ::testing::ValuesIn(kCases), caseName<WalkCase>);

// The header line carries the same delimiters as the target, so a walk that ran on past the target
// would change bytes there and fail the comparison.
TEST(RequestLineWalk, OverwritesOnlyDelimitersUpToTheTargetsEnd) {
    std::string line = "GET /p?a=1&b HTTP/1.1\r\nX: y=z&w?\r\n\r\n";
    GuardedBuffer buffer(line);
    brellind::StringMap params;
    walkRequestLine(buffer.data(), static_cast<int>(line.size()), params);

    std::string expected = line;
    // The space after GET, then "?", "=", "&" and the space behind the target; the CR LF and all
    // later bytes stay as sent.
    for (std::size_t at : {3u, 6u, 8u, 10u, 12u}) expected[at] = '\0';
    EXPECT_EQ(std::string(buffer.data(), line.size()), expected);
}

// Comparing char pointers with EXPECT_EQ compares addresses, not text, so an equal copy elsewhere
// would fail. The offsets count from the "G": the path starts at 4, "name" at 7 and "value" at 12.
TEST(RequestLineWalk, NamesAndValuesPointIntoTheHeldBytes) {
    std::string line = "GET /p?name=value HTTP/1.1\r\n";
    GuardedBuffer buffer(line);
    brellind::StringMap params;
    const char* path = walkRequestLine(buffer.data(), static_cast<int>(line.size()), params);
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(path, buffer.data() + 4);
    EXPECT_EQ(params.begin()->first, buffer.data() + 7);
    EXPECT_EQ(params.begin()->second, buffer.data() + 12);
}

TEST(RequestLineWalk, WholeWindowWithoutDelimiters) {
    const std::string spaceless(1024, 'a');
    EXPECT_EQ(walk(spaceless).path, std::nullopt);

    // Five bytes of "GET /" plus 1019 make 1024 again, so the path ends exactly with the held
    // bytes and no delimiter closes it.
    const std::string openPath = "GET /" + std::string(1019, 'p');
    EXPECT_EQ(walk(openPath).path, "/" + std::string(1019, 'p'));
}

}  // namespace
