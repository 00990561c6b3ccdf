// SPDX-License-Identifier: MIT
// Reading an IPv4 address from text, the same on every platform.
#pragma once

#include <cstdint>

namespace brellind::detail {

// Reads `text` as an IPv4 address in any of the classic forms that inet_addr
// and inet_aton accept: "a.b.c.d", "a.b.c", "a.b" or "a", each part decimal,
// octal (a leading 0) or hexadecimal (a leading 0x), the last part filling
// the bytes that remain ("127.1" is 127.0.0.1). Stores it in *address in
// network byte order. False, with *address untouched, when the text is no
// address (null, empty, a part out of range, anything after the last part),
// so "255.255.255.255" is told apart from text that is none.
bool parseIPv4(const char* text, std::uint32_t* address);

}  // namespace brellind::detail
