// SPDX-License-Identifier: GPL-2.0-or-later
// The end of a session's login: the traffic announcement, the answering side's option
// decisions and its M_OK, the calling side's reading of the peer's M_OK (declared in
// protocol/handlers.h), and complete_login, which fixes the inbound, the queue, the
// ND/NR mode and CRYPT for the rest of the session.
//
// Threads: the session's own.
#pragma once

namespace vornd {

struct session_state;
struct config_set;

// Builds the queue early and announces its size with "TRF" (and "FREQ" lines to a 1.0
// peer), unless something was skipped, prescan is off, or send-if-pwd holds back an
// incoming session that is not secure.
void send_traffic_info(session_state& s, const config_set& cfg);

// The answering side's option decisions once auth_state is set: CRYPT, ND and NR,
// then its option line, M_OK and complete_login. Gives what complete_login gives.
int answer_options(session_state& s, const config_set& cfg);

// Ends the login on both sides: the inbound, the queue, the ND/NR mode and CRYPT.
// Always 1.
int complete_login(session_state& s, const config_set& cfg);

}  // namespace vornd
