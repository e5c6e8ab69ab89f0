// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/redial_gate.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace vornd {

namespace {

using steady = std::chrono::steady_clock;

std::mutex gate_lock;

std::map<std::string, steady::time_point>& last_ends()
{
    // Never destroyed: call threads may still end while the exit routines run.
    static auto* ends = new std::map<std::string, steady::time_point>;
    return *ends;
}

}  // namespace

void note_failed_call(const ftn_address& node)
{
    std::lock_guard hold(gate_lock);
    last_ends()[format_ftn_address(node)] = steady::now();
}

long seconds_until_redial(const ftn_address& node, long call_delay)
{
    std::lock_guard hold(gate_lock);
    auto it = last_ends().find(format_ftn_address(node));
    if (it == last_ends().end()) return 0;
    const auto due = it->second + std::chrono::seconds(call_delay);
    const auto now = steady::now();
    if (now >= due) {
        last_ends().erase(it);
        return 0;
    }
    // Whole seconds, rounded up: the manager waits in seconds.
    return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(due - now).count());
}

}  // namespace vornd
