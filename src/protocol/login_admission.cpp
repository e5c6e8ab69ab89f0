// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/login_admission.h"

#include <algorithm>
#include <chrono>

#include "config/config_set.h"
#include "log/log.h"
#include "runtime/admission_counters.h"
#include "runtime/shutdown.h"
#include "protocol/session_state.h"

namespace vornd {

// Ties an incoming session to its admission ticket until the login completes. While this test
// holds, waits are cut to the login deadline and the start lines may be held back; the end of the
// session then either counts a failed login or passes it over. The ticket pointer may be null, so
// callers of login_time_left must have made this test first.
bool awaiting_login(const session_state& s)
{
    return !s.outgoing() && s.settings.admission && s.auth_state == auth_none;
}

void session_logged_in(connection_state& s)
{
    if (!s.outgoing() && s.settings.admission) admission_logged_in(*s.settings.admission);
}

bool login_time_left(session_state& s, int64_t& wait_usec)
{
    const admission_ticket& ticket = *s.settings.admission;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(ticket.login_deadline -
                                                                             admission_clock::now());
    // What is left is cut to whole microseconds, so less than one counts as passed. A wait is only
    // ever shortened here.
    if (left.count() > 0) {
        wait_usec = std::min<int64_t>(wait_usec, left.count());
        return true;
    }
    const auto allowed = std::chrono::duration_cast<std::chrono::seconds>(ticket.login_deadline - ticket.accepted);
    // Held start lines are written first so that the log shows the session's beginning before its
    // timeout.
    release_start_lines(s);
    write_log(1, "login timeout: no login %lld s after the accept", static_cast<long long>(allowed.count()));
    admission_count(admission_counters_of_process().login_deadline);
    // Lets record_login_outcome count a peer that never sent a byte.
    s.login_deadline_passed = true;
    return false;
}

namespace {

// Writes the held start lines at `level` and forgets them.
void write_held_lines(session_state& s, int level)
{
    for (const std::string& line : s.held_start_lines) write_log(level, "%s", line.c_str());
    s.held_start_lines.clear();
}

}  // namespace

void hold_start_lines(session_state& s, std::vector<std::string> lines)
{
    s.held_start_lines = std::move(lines);
    // The lines stay held only if all three conditions are met; otherwise they are written at
    // once.
    if (!(awaiting_login(s) && !s.peer_spoke && s.settings.admission->admitted_crowded))
        release_start_lines(s);
}

void release_start_lines(session_state& s)
{
    write_held_lines(s, 2);
}

void peer_spoke_first(session_state& s)
{
    s.peer_spoke = true;
    if (s.settings.admission) s.settings.admission->peer_spoke.store(true);
    release_start_lines(s);
}

bool ended_silently_for_room(session_state& s)
{
    // An empty list means the lines were already written or there were none, so nothing is left to
    // lower to level 5.
    if (s.held_start_lines.empty() || !s.settings.admission || !admission_evicted(*s.settings.admission))
        return false;
    write_held_lines(s, 5);
    return true;
}

login_penalty_rule penalty_rule(const config_set& cfg)
{
    return {cfg.login_penalty_failures, cfg.login_penalty_seconds};
}

void count_failed_login(const peer_key& key, const char* peer, const config_set& cfg)
{
    const login_penalty_rule rule = penalty_rule(cfg);
    if (int seconds = login_penalty_record_failure(key, rule, admission_clock::now()); seconds > 0)
        write_log(2, "%s failed to log in %d times, refused for %d s", peer, rule.failures, seconds);
}

void record_login_outcome(const session_state& s, const config_set& cfg)
{
    // A completed login fails the first test, which also guarantees the ticket used below.
    if (!awaiting_login(s) || exit_flag || s.busy_sent) return;
    // A peer that left silently before the deadline is not charged with a failure.
    if (!s.peer_spoke && !s.login_deadline_passed) return;
    if (admission_evicted(*s.settings.admission)) return;
    count_failed_login(s.settings.admission->key, s.peer_address_text.c_str(), cfg);
}

}  // namespace vornd
