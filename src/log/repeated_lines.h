// SPDX-License-Identifier: GPL-2.0-or-later
// Lines a peer can make the daemon write as often as it likes (a message it repeats, a
// frame the session ignores): the first line of each kind is written, later ones of
// that kind are only counted, and write_counts() gives one line per kind with its
// count, "<kind> repeated <n> more times", at the kind's level.
//
// Threads: owned by one session and used from its thread only; nothing is shared.
// Memory: one entry per kind, and the kinds are texts of the code, never of a peer.
#pragma once
#include <vector>

namespace vornd {

class repeated_lines {
public:
    // The printf-style line at `level` when it is the first of `kind` since the last
    // write_counts(); else it is counted. `kind` is a string literal naming the line.
    void write(const char* kind, int level, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    // The count of every kind written more than once, then nothing is remembered.
    void write_counts();

private:
    struct entry {
        const char* kind;
        int level;
        unsigned long long more;
    };
    std::vector<entry> entries_;
};

}  // namespace vornd
