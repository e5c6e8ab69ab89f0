// Rate limits: one state per direction. Before every wait the session loop asks the
// limiter of each direction it wants to serve whether that direction must hold back;
// the send and receive steps count every byte they move.
#pragma once
#include <cstdint>

namespace vornd {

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

// 1 when the direction must not be served now; `wait_usec` is then shortened to the
// delay (it never grows). 0 when the direction may go.
int rate_limit_check(rate_limiter& limiter, int64_t& wait_usec);

// Counts bytes a send or receive call moved in this direction.
inline void rate_limit_count(rate_limiter& limiter, long moved)
{
    if (moved > 0) limiter.bytes += static_cast<uint64_t>(moved);
}

}  // namespace vornd
