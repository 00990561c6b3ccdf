// SPDX-License-Identifier: MIT
// Reading IPv4 addresses: every classic form, and text that is none. The
// same table holds on every platform.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>

#include "ipv4_address.h"
#include "support/case_name.h"

using namespace brellind::detail;

namespace {

// Checks parseIPv4 against a table, one parameterized test per row. A row pairs a text with the
// four bytes it must yield, or with nullopt when it must be refused. The test compares the return
// value first, then the output that goes with it.
struct AddressCase {
    const char* name;
    const char* text;
    std::optional<std::array<unsigned char, 4>> bytes;  // nullopt: no address
};

using Bytes = std::array<unsigned char, 4>;

// The last part fills all bytes the earlier parts leave: in "10.1.258" it covers two, and 258 = 1
// * 256 + 2 gives 1, 2. So 65536 is one too many there. A leading 0 means octal: 012 is 10.
const AddressCase kCases[] = {
    {"dotted quad", "192.168.1.20", Bytes{192, 168, 1, 20}},
    {"every interface", "0.0.0.0", Bytes{0, 0, 0, 0}},
    {"all ones is an address", "255.255.255.255", Bytes{255, 255, 255, 255}},
    {"all ones in one hex part", "0xffffffff", Bytes{255, 255, 255, 255}},
    {"all ones in one decimal part", "4294967295", Bytes{255, 255, 255, 255}},
    {"two parts", "127.1", Bytes{127, 0, 0, 1}},
    {"three parts", "10.1.258", Bytes{10, 1, 1, 2}},
    {"one part", "1", Bytes{0, 0, 0, 1}},
    {"hex part", "0x7f.0.0.1", Bytes{127, 0, 0, 1}},
    {"upper case hex", "0X7F.0.0.0XA", Bytes{127, 0, 0, 10}},
    {"octal parts", "0177.00.01.012", Bytes{127, 0, 1, 10}},
    {"last of two parts takes three bytes", "1.16777215", Bytes{1, 255, 255, 255}},
    {"null", nullptr, std::nullopt},
    {"empty", "", std::nullopt},
    {"words", "not an address", std::nullopt},
    {"byte out of range", "256.0.0.1", std::nullopt},
    {"last byte out of range", "1.2.3.256", std::nullopt},
    {"last of three parts out of range", "1.2.65536", std::nullopt},
    {"last of two parts out of range", "1.16777216", std::nullopt},
    {"one part beyond 32 bits", "4294967296", std::nullopt},
    {"five parts", "1.2.3.4.5", std::nullopt},
    {"trailing dot", "1.2.3.", std::nullopt},
    {"leading dot", ".1.2.3", std::nullopt},
    {"empty part", "1..2", std::nullopt},
    {"nine is no octal digit", "09.1.1.1", std::nullopt},
    {"hex prefix without digits", "0x.1.1.1", std::nullopt},
    {"trailing space", "1.2.3.4 ", std::nullopt},
    {"leading space", " 1.2.3.4", std::nullopt},
    {"sign", "-1", std::nullopt},
    {"name", "localhost", std::nullopt},
};

class Ipv4Address : public ::testing::TestWithParam<AddressCase> {};

TEST_P(Ipv4Address, ReadsEveryClassicFormAndNothingElse) {
    const AddressCase& c = GetParam();
    std::uint32_t address = 0x5A5A5A5A;
    const bool parsed = parseIPv4(c.text, &address);
    // Ends the test on a mismatch, as the branch below follows the expected result, not the actual
    // one.
    ASSERT_EQ(parsed, c.bytes.has_value());
    Bytes bytes;
    // Copying memory instead of shifting the value keeps the comparison independent of the host's
    // byte order.
    std::memcpy(bytes.data(), &address, sizeof address);  // network order: as on the wire
    if (c.bytes) {
        EXPECT_EQ(bytes, *c.bytes);
    } else {
        EXPECT_EQ(address, 0x5A5A5A5Au) << "a failed read must not change the address";
    }
}

// The last argument generates each test's name suffix, which gtest requires to be unique.
INSTANTIATE_TEST_SUITE_P(Table, Ipv4Address, ::testing::ValuesIn(kCases), caseName<AddressCase>);

}  // namespace
