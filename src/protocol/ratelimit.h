// SPDX-License-Identifier: GPL-2.0-or-later
// Rate limits: one state per direction. Each file that starts in a direction sets
// that direction's rate from the `limit-rate` rules and the session's rates (set after
// the address exchange). Before every wait the session loop asks the limiter of each
// direction it wants to serve whether that direction must hold back; the send and
// receive steps count every byte they move. A limit only delays the next wait: no
// send or receive ever blocks because of it.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/rate_limiter.h"

namespace vornd {

struct session_state;
struct config_set;
struct rate_rule;

// The rate of a file named `name` in a session of the address-type bits `kinds`: the
// first rule sharing a kind bit whose mask matches (ignoring case) gives R, else R is
// 100 percent. R 0 is unlimited; R > 0 is scaled by the session percentage when there
// is one; R = -p gives p percent of the session's absolute rate, or unlimited without
// one. Logs the match.
long file_rate(const std::vector<rate_rule>& rules, int kinds, std::string_view name,
               long session_rate, int session_percent);

// Listed or unlisted, secure or unsecure: the session's address-type bits.
int session_kinds(const session_state& s);

// A file starts in the direction of `limiter`: sets its rate (logged) and restarts the
// measurement. The byte count is kept.
void rate_limit_file(rate_limiter& limiter, const session_state& s, std::string_view name,
                     const config_set& cfg);

// 1 when the direction must not be served now; `wait_usec` is then shortened to the
// delay (it never grows). 0 when the direction may go. Reads the wall clock.
int rate_limit_check(rate_limiter& limiter, int64_t& wait_usec);
// The same with the clock reading given.
int rate_limit_check_at(rate_limiter& limiter, int64_t& wait_usec, int64_t now_sec,
                        int64_t now_usec);

}  // namespace vornd
