// SPDX-License-Identifier: GPL-2.0-or-later
// The session's main loop: starts files, ends batches and waits on the socket with
// poll, driving the frame layer in both directions from one thread.
#pragma once

#include "inbound/receiving.h"
#include "protocol/sender_state.h"

namespace vornd {

struct session_state;
struct config_set;

// Runs until the session is over: the last batch ended normally, the peer closed the
// connection, a time-out or socket error, or a step that ended the session.
void session_loop(session_state& s, const config_set& cfg);

// True when the record holds a file in transfer (an open file).
bool file_being_sent(const sender_state& s);
bool file_being_received(const receiving_session& s);
// True when no sent file still waits for its M_GOT.
bool sent_list_empty(const sender_state& s);

}  // namespace vornd
