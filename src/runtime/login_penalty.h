// SPDX-License-Identifier: GPL-2.0-or-later
// Addresses whose logins keep failing are refused at the accept for a while: after
// `failures` failed logins within ten minutes, for `seconds`, doubled at each repeat up
// to an hour (or `seconds`, when that is longer); an address without a failure for an
// hour starts afresh. The table remembers at most a few thousand addresses and forgets
// the one whose last failure is oldest to make room.
//
// Threads: one process-wide table behind its own mutex; session threads record
// failures, the server manager asks before it admits a connection.
#pragma once
#include "runtime/admission_table.h"

namespace vornd {

struct login_penalty_rule {
    int failures = 10;  // 0: no penalties
    int seconds = 60;
};

// The most addresses the table remembers.
constexpr int login_penalty_addresses = 4096;

// Counts a failed login of `key` (in the process's failed_logins too). Gives the seconds of the penalty it begins, or 0.
int login_penalty_record_failure(const peer_key& key, const login_penalty_rule& rule,
                                 admission_clock::time_point now);

// True while `key` is refused.
bool login_penalty_active(const peer_key& key, admission_clock::time_point now);

// Addresses remembered now.
int login_penalty_addresses_held();

}  // namespace vornd
