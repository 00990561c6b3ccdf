// SPDX-License-Identifier: MIT
// Test names for table-driven cases, made from each case's description.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

// "bare name after a value" becomes "bare_name_after_a_value".
template <class Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* at = info.param.name; *at != '\0'; ++at) {
        name += std::isalnum(static_cast<unsigned char>(*at)) ? *at : '_';
    }
    return name;
}
