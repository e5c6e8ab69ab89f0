// SPDX-License-Identifier: GPL-2.0-or-later
// What an incoming session owes the admission of connections: the login deadline,
// measured from the accept and not moved by anything the peer sends; the slot that
// counts as logged in once the login is complete; and, at the end, a failed login
// recorded against the peer's address.
//
// Threads: the session's own; the admission tables take their own locks.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/admission_table.h"
#include "runtime/login_penalty.h"
#include "protocol/connection_state.h"

namespace vornd {

struct session_state;
struct config_set;

// An incoming session with a slot whose login is not complete yet.
bool awaiting_login(const session_state& s);

// The login is complete: the slot counts as logged in.
void session_logged_in(connection_state& s);

// Before each wait of a session awaiting its login: false once the deadline has
// passed (logged at level 1, counted; the session must end), else `wait_usec`
// shortened to the time left.
bool login_time_left(session_state& s, int64_t& wait_usec);

// The lines that begin a session (level 2): an incoming session awaiting its login
// that was admitted into a crowded table holds them until its peer speaks, so that
// one ended to make room before its peer sent a byte leaves no line at that level
// (the server manager counts it among the refused connections); other sessions write
// them at once.
void hold_start_lines(session_state& s, std::vector<std::string> lines);
// Writes the held lines, if any.
void release_start_lines(session_state& s);
// The first byte came from the peer.
void peer_spoke_first(session_state& s);
// At the end: true when the session was ended to make room before its peer spoke;
// its held lines are then written at level 5 only.
bool ended_silently_for_room(session_state& s);

// The rule of `login-penalty`.
login_penalty_rule penalty_rule(const config_set& cfg);

// Counts a failed login of the address `key` (`peer` names it in the log) and logs
// the penalty it begins, if any.
void count_failed_login(const peer_key& key, const char* peer, const config_set& cfg);

// At the session's end: an incoming session that ended before its login, while it
// held its slot and the process was not shutting down, failed its login when its peer
// sent anything or its deadline passed, unless this side turned it away as busy.
void record_login_outcome(const session_state& s, const config_set& cfg);

}  // namespace vornd
