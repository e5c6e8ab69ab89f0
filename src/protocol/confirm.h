// SPDX-License-Identifier: GPL-2.0-or-later
// What the peer's answers to our files do: M_GOT removes a file from the outbound as
// its action says and marks its flow-file line, M_GET sends it again from an offset,
// M_SKIP leaves it where it is. In ND mode the ".stc" status file of an address holds
// the last M_GOT, so a broken session can confirm that file again next time.
//
// handle_M_GOT, handle_M_GET and handle_M_SKIP are in protocol/handlers.h.
#pragma once
#include <string>

#include "protocol/sender_state.h"

namespace vornd {

struct session_state;
struct transfer_file;
struct config_set;
struct ftn_address;

// Writes (non-empty text) or removes (empty text) the ND status file of `addr`.
int ND_set_status(const char* text, const ftn_address& addr, session_state& s,
                  const config_set& cfg);

// Marks the flow file's line of `file` done (deleting the flow file once every line is
// done), then deletes ('d'), truncates ('t') or schedules ('s') the file itself.
// `flow_path` or `file` may be null. 0 when the flow file cannot be opened (the file
// is then left alone), else 1.
int remove_from_spool(session_state& s, const char* flow_path, const transfer_file* file,
                      char action, const config_set& cfg);

// The flow-file marks of a file already deleted are written without their own sync:
// this makes all such marks of the session durable, once for the confirmations read
// together (each flow index also does it when it ends).
void sync_flow_marks(sender_state& s);

// How many files the session marked done without a sync since the last one.
size_t flow_marks_waiting(const sender_state& s);

// Whether the path is on the session's not-to-send list.
bool on_not_to_send_list(const sender_state& s, const std::string& path);

}  // namespace vornd
