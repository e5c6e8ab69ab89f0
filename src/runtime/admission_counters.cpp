// SPDX-License-Identifier: GPL-2.0-or-later
#include "runtime/admission_counters.h"

namespace vornd {

// Keeps the counters in a function-local static, which the first call builds even when several
// threads race for it. The snapshot loads the fields one after another, so an event counted midway
// may or may not be in the copy.
admission_counters& admission_counters_of_process()
{
    static admission_counters counters;
    return counters;
}

admission_counts admission_counters_snapshot()
{
    const admission_counters& c = admission_counters_of_process();
    admission_counts counts;
    counts.refused_no_room = c.refused_no_room.load(std::memory_order_relaxed);
    counts.refused_penalty = c.refused_penalty.load(std::memory_order_relaxed);
    counts.login_deadline = c.login_deadline.load(std::memory_order_relaxed);
    counts.evicted = c.evicted.load(std::memory_order_relaxed);
    counts.failed_logins = c.failed_logins.load(std::memory_order_relaxed);
    return counts;
}

}  // namespace vornd
