// SPDX-License-Identifier: GPL-2.0-or-later
// The steps that move the frames of the vornp stream: a 16-bit big-endian header (bit
// 15 set for a message frame, bits 14-0 the length L of what follows), then a type
// byte and text for a message (protocol/messages.h), or L bytes of file data. Queued
// messages leave packed into the output buffer before any further file data; incoming
// frames are read piece by piece, never further than the next frame's header, and
// dispatched to the handlers.
#pragma once
#include <sys/types.h>

#include <cstddef>

#include "protocol/loop_state.h"
#include "protocol/messages.h"

namespace vornd {

struct session_state;
struct config_set;

// One step of output: sends pending bytes, or packs queued messages into the output
// buffer, or builds one data frame. 0: the session must end; 1: progress or nothing to
// do; 2: the socket would block.
int send_step(session_state& s, const config_set& cfg);

// One step of input: at most one recv, at most one frame completed and dispatched.
// The read of a data frame's last bytes takes up to the two header bytes of the next
// frame with them; a message frame is read to its end and no further. 0: the session
// must end; 1: go on.
int receive_step(session_state& s, const config_set& cfg);

// Reads the session's input as recv(2) does: from the read-ahead stage, deciphered,
// once it runs; else straight from the link (the caller deciphers).
ssize_t session_recv(session_state& s, void* data, size_t len);

// True when a whole frame waits in the input buffer for the next receive step, which
// then reads nothing: the header of an empty frame, taken with the end of the frame
// before it. No poll would report it, so the caller steps on at once.
bool input_frame_held(const loop_state& s);

}  // namespace vornd
