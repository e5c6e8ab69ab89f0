// SPDX-License-Identifier: GPL-2.0-or-later
// Sending files: offering the next file of the queue or of the open flow file with
// M_FILE, dropping empty packets and attaches, and cutting the file into data frames
// read straight into the output buffer. A packet for a shared address leaves with the
// destination and packet password of the node that takes it.
//
// The file offered is opened and matched to the peer's answers as protocol/offered_file.h
// says; a packet's header is fixed as protocol/shared_packet.h says.
#pragma once
#include <cstdint>
#include <string>

#include "protocol/sender_state.h"

namespace vornd {

struct session_state;
struct config_set;
struct queue_entry;

// Offers the next file of `entry` (null while a flow file is open) with M_FILE; 1 when
// a file was offered, 0 when the entry gave nothing to send.
int start_file_transfer(session_state& s, queue_entry* entry, const config_set& cfg);

// The file sender's part of the send step, called when no output is pending and no
// message is queued: writes one data frame (header and L bytes) at the start of the
// output buffer and gives L; or no_data_frame, or data_frame_failed (logged).
constexpr int no_data_frame = -1;
constexpr int data_frame_failed = -2;
int next_data_frame(session_state& s, const config_set& cfg);

// After response files joined the queue: each to delete at the end of the session
// (action 'a') goes on the kill list with action 0 and keeps no action in the queue;
// a queue that holds entries exists for the loop from now on.
void take_queued_responses(sender_state& s);

}  // namespace vornd
