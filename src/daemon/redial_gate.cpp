// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/redial_gate.h"

#include <chrono>
#include <map>
#include <string>

#include "common/annotated_mutex.h"

namespace vornd {

namespace {

using steady = std::chrono::steady_clock;

// When the last failed call to each node ended, by address text.
struct gate_table {
    annotated_mutex lock;
    std::map<std::string, steady::time_point> last_ends GUARDED_BY(lock);
};

gate_table& gate()
{
    // Never destroyed: call threads may still end while the exit routines run.
    static auto* table = new gate_table;
    return *table;
}

}  // namespace

void note_failed_call(const ftn_address& node)
{
    gate_table& g = gate();
    mutex_hold hold(g.lock);
    g.last_ends[format_ftn_address(node)] = steady::now();
}

long seconds_until_redial(const ftn_address& node, long call_delay)
{
    gate_table& g = gate();
    mutex_hold hold(g.lock);
    auto it = g.last_ends.find(format_ftn_address(node));
    if (it == g.last_ends.end()) return 0;
    const auto due = it->second + std::chrono::seconds(call_delay);
    const auto now = steady::now();
    if (now >= due) {
        g.last_ends.erase(it);
        return 0;
    }
    // Whole seconds, rounded up: the manager waits in seconds.
    return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(due - now).count());
}

}  // namespace vornd
