// SPDX-License-Identifier: GPL-2.0-or-later
// What a session tells the live registry (runtime/live_sessions.h) at its milestones:
// its start (direction, remote address, the node of a call, TLS), its login (the node,
// the options in force) and its end. The file events go to the registry from where
// the files start, advance and finish.
//
// Threads: the session's own.
#pragma once

namespace vornd {

struct session_state;

void live_view_begin(const session_state& s);
void live_view_login(const session_state& s);
void live_view_end(bool ok);

}  // namespace vornd
