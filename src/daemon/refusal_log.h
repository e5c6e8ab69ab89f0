// SPDX-License-Identifier: GPL-2.0-or-later
// The log of connections refused at the accept: one line when the refusing of an
// address begins ("refusing %s: %s", with the rule that refuses it), and while
// refusals go on, one summary a minute ("admission: refused %d connections from %d
// addresses in the last minute", level 2). An address refused again within a minute
// of its last refusal gets no new line, so a flood costs a few lines a minute.
// Remembers at most `refusal_log_addresses` addresses; beyond them, refusals are only
// counted.
//
// Threads: the server manager's only.
#pragma once
#include <map>
#include <string>

#include "runtime/admission_table.h"

namespace vornd {

constexpr int refusal_log_addresses = 4096;

class refusal_log {
public:
    // A connection from `key` was refused by `rule`; `address` names it.
    void refused(const peer_key& key, const std::string& address, const char* rule,
                 admission_clock::time_point now);
    // Writes the summary once its minute is over; forgets addresses quiet for a minute.
    void tick(admission_clock::time_point now);
    // When tick has work: the end of the current minute, or max() when nothing waits.
    admission_clock::time_point next_tick() const;

private:
    struct address_state {
        admission_clock::time_point last;
        bool counted = false;  // already among this minute's addresses
    };
    std::map<peer_key, address_state> addresses_;
    admission_clock::time_point minute_start_{};
    bool minute_open_ = false;
    int refusals_ = 0;
    int refused_addresses_ = 0;
};

}  // namespace vornd
