// SPDX-License-Identifier: MIT
// A second, deliberately plain reading of the server's request rules,
// written from their description rather than from the code: it copies
// strings, finds delimiters with std::string searches and keeps no state
// machine. The fuzz targets hold the server's in-place pointer walk and its
// intake against it; any disagreement is a finding.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace plain {

struct Request {
    bool hasPath = false;
    std::string path;
    std::map<std::string, std::string> params;
};

// What a C string at the start of `text` reads: up to its first NUL.
inline std::string cString(const std::string& text) { return text.substr(0, text.find('\0')); }

// The walk. The line ends at the first CR or LF. The first space opens the
// target, unless a "?" or "&" came before it (then there is no path). The
// target ends at the next space, if one comes before the line ends. The
// path runs from the target's start to the first "?", "&" or "=" in it;
// if the target does not end, it runs on to the end of the held bytes.
// From the first "?" or "&" of the target on, each "?" or "&" starts a
// parameter; a parameter is kept when an "&" follows it, or when it is the
// last and the target ends; "?" drops the one before. A parameter's name
// runs to its first "=", its value from its last "=" (empty without one).
inline Request walk(const std::string& held) {
    Request request;
    const std::string line = held.substr(0, held.find_first_of("\r\n"));
    const std::size_t opener = line.find(' ');
    const std::size_t firstQuery = line.find_first_of("?&");
    if (opener == std::string::npos || (firstQuery != std::string::npos && firstQuery < opener)) {
        return request;
    }
    const std::size_t start = opener + 1;
    const std::size_t closer = line.find(' ', start);
    const bool targetEnds = closer != std::string::npos;
    const std::string target = line.substr(start, targetEnds ? closer - start : std::string::npos);

    request.hasPath = true;
    const std::size_t pathEnd = target.find_first_of("?&=");
    request.path = cString(pathEnd != std::string::npos || targetEnds ? target.substr(0, pathEnd)
                                                                      : held.substr(start));

    struct Piece {
        char opener;
        std::string text;
    };
    std::vector<Piece> pieces;
    for (std::size_t at = target.find_first_of("?&"); at != std::string::npos;) {
        const std::size_t next = target.find_first_of("?&", at + 1);
        pieces.push_back(
            {target[at],
             target.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1)});
        at = next;
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const bool last = i + 1 == pieces.size();
        const bool kept = last ? targetEnds : pieces[i + 1].opener == '&';
        if (!kept) continue;
        const std::string& text = pieces[i].text;
        const std::size_t firstEquals = text.find('=');
        const std::string value =
            firstEquals == std::string::npos ? "" : text.substr(text.rfind('=') + 1);
        request.params[cString(text.substr(0, firstEquals))] = cString(value);
    }
    return request;
}

// True when the server's walk (its path, null for none, and its parameter
// map) says what the plain reading says.
template <class Map>
bool agrees(const Request& expected, const char* path, const Map& params) {
    if (expected.hasPath != (path != nullptr)) return false;
    if (path == nullptr) return true;
    if (expected.path != path || expected.params.size() != params.size()) return false;
    for (const auto& [name, value] : params) {
        const auto found = expected.params.find(name);
        if (found == expected.params.end() || value == nullptr || found->second != value) {
            return false;
        }
    }
    return true;
}

inline constexpr std::size_t kWindow = 1024;

// The intake, given the ends of the successive receives in the stream:
// reading stops after the first receive that brings a line feed, holding
// all received so far, or after the first receive by which more than the
// window has come, holding the window. False when the receives run out
// first (the client closed).
inline bool intake(const std::string& stream, const std::vector<std::size_t>& receiveEnds,
                   std::string* held) {
    std::size_t begin = 0;
    for (std::size_t end : receiveEnds) {
        if (end > kWindow) {
            *held = stream.substr(0, kWindow);
            return true;
        }
        if (stream.substr(begin, end - begin).find('\n') != std::string::npos) {
            *held = stream.substr(0, end);
            return true;
        }
        begin = end;
    }
    return false;
}

}  // namespace plain
