// SPDX-License-Identifier: GPL-2.0-or-later
// The whole state of one session, composed of the records of its parts: the
// connection, the loop (buffers, the message queue, the read-ahead), the handshake
// (addresses, the peer's lines, the password), the options (CRYPT, NR/ND,
// compression, rate limits), the sender and the receiver. The part the inbound works
// on (the remote's addresses, security, the inbound directory, the file coming in, the
// counters of received files) is the receiving_session it is also built on, and passed
// as itself.
//
// A field keeps its name whichever part holds it (`s.password`, `s.out`); a function
// that reads only one part takes that part's record, and a session_state passes as
// any of them.
//
// Threads: a session runs in one thread and owns its state alone; it reads the
// configuration through the counted reference its caller holds for it.
#pragma once
#include <cstddef>

#include "inbound/receiving.h"
#include "protocol/connection_state.h"
#include "protocol/handshake_state.h"
#include "protocol/loop_state.h"
#include "protocol/receiver_state.h"
#include "protocol/sender_state.h"
#include "protocol/session_options.h"

namespace vornd {

// Text limits of the session's fields; longer texts are cut.
constexpr size_t max_path_text = 260;
constexpr size_t max_net_name = 255;

struct session_state : receiving_session,
                       connection_state,
                       loop_state,
                       handshake_state,
                       session_options,
                       sender_state,
                       receiver_state {
    session_state();
    ~session_state();
    session_state(const session_state&) = delete;
    session_state& operator=(const session_state&) = delete;
};

}  // namespace vornd
