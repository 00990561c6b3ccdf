// SPDX-License-Identifier: MIT
#include "request_line.h"

namespace brellind::detail {

namespace {

enum class WalkState { BeforePath, InPath, InParameters };

}  // namespace

// The path runs from behind the first space to the first "?", "&", "=" or
// space. "?" and "&" open a parameter, "=" starts its value, and a parameter
// counts once the "&" or space behind it is reached. The walk stops at the
// space behind the target, or at CR or LF, which are left in place; nothing
// is decoded.
char* walkRequestLine(char* held, int count, StringMap& params) {
    WalkState state = WalkState::BeforePath;
    char* path = nullptr;
    char* name = nullptr;
    char* value = nullptr;

    for (char* at = held; at < held + count; ++at) {
        const char byte = *at;
        switch (byte) {
            case '\r':
            case '\n':
                return path;
            case ' ':
                *at = '\0';
                if (state == WalkState::BeforePath) {
                    path = at + 1;
                    state = WalkState::InPath;
                    break;
                }
                if (state == WalkState::InParameters) params[name] = value;
                return path;
            case '&':
            case '?':
                *at = '\0';
                if (byte == '&' && state == WalkState::InParameters) params[name] = value;
                name = at + 1;
                // A parameter without "=" is present with the empty value:
                // the NUL just written.
                value = at;
                state = WalkState::InParameters;
                break;
            case '=':
                *at = '\0';
                value = at + 1;
                break;
            default:
                break;
        }
    }
    return path;
}

}  // namespace brellind::detail
