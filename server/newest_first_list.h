// SPDX-License-Identifier: MIT
// A list of records that link themselves, newest first, through their
// `older` and `newer` members, so that neither end of a record's stay on it
// allocates: the server's connections in their intake, and its accept
// loops. The callers hold the list's own lock.
#pragma once

namespace brellind::detail {

template <typename Record>
void addNewest(Record*& newest, Record& record) {
    record.older = newest;
    if (newest != nullptr) newest->newer = &record;
    newest = &record;
}

template <typename Record>
void unlink(Record*& newest, Record& record) {
    if (record.newer != nullptr) {
        record.newer->older = record.older;
    } else {
        newest = record.older;
    }
    if (record.older != nullptr) record.older->newer = record.newer;
    record.older = record.newer = nullptr;
}

}  // namespace brellind::detail
