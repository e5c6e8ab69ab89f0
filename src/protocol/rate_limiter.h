// SPDX-License-Identifier: GPL-2.0-or-later
// The state of the rate limit of one direction of a session; what sets and checks it
// is in protocol/ratelimit.h.
//
// Threads: owned by the session's thread, like the session.
#pragma once
#include <cstdint>

namespace vornd {

constexpr int64_t rate_window_max_usec = 10000000;

struct rate_limiter {
    long current_rate = 0;     // bytes per second for the file now moving; 0 unlimited
    long session_rate = 0;     // absolute session rate, bytes per second; 0 none
    int session_percent = 0;   // session percentage; 0 none
    int64_t last_sec = 0;      // time of the last check; both 0: no measurement yet
    int64_t last_usec = 0;
    uint64_t bytes = 0;        // bytes moved since the last check
    double average = 0;        // bytes per second
    int64_t window_usec = 0;   // averaging window, at most 10 s
};

// Counts bytes a send or receive call moved in this direction.
inline void rate_limit_count(rate_limiter& limiter, long moved)
{
    if (moved > 0) limiter.bytes += static_cast<uint64_t>(moved);
}

}  // namespace vornd
