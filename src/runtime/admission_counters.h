// SPDX-License-Identifier: GPL-2.0-or-later
// Process-wide counts of what admission did to incoming connections since start-up:
// connections refused for want of room or for an address's failed logins, sessions
// ended by the login deadline, waiting sessions ended to make room for another
// address, and failed logins. The server manager and the session threads add to them;
// anyone (the status page) reads them at any time through admission_counters_snapshot.
// The counters are relaxed atomics: each is exact on its own, a snapshot is not one
// instant across all of them. They never go back (reload does not reset them).
#pragma once
#include <atomic>
#include <cstdint>

namespace vornd {

struct admission_counters {
    std::atomic<std::uint64_t> refused_no_room{0};   // no free slot, nobody holds more waiting
    std::atomic<std::uint64_t> refused_penalty{0};   // the address is penalised for failed logins
    std::atomic<std::uint64_t> login_deadline{0};    // sessions ended by login-timeout
    std::atomic<std::uint64_t> evicted{0};           // waiting sessions ended to make room
    std::atomic<std::uint64_t> failed_logins{0};     // logins that failed, by any cause
};

// A plain copy of the counters.
struct admission_counts {
    std::uint64_t refused_no_room = 0;
    std::uint64_t refused_penalty = 0;
    std::uint64_t login_deadline = 0;
    std::uint64_t evicted = 0;
    std::uint64_t failed_logins = 0;
};

// The one set of counters of the process.
admission_counters& admission_counters_of_process();

// Adds one to a counter (relaxed).
inline void admission_count(std::atomic<std::uint64_t>& counter)
{
    counter.fetch_add(1, std::memory_order_relaxed);
}

// The counters as they are now.
admission_counts admission_counters_snapshot();

}  // namespace vornd
