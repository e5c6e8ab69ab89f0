// SPDX-License-Identifier: GPL-2.0-or-later
// The receiving side of a session: answers each M_FILE with nothing (data follows),
// M_SKIP, M_GOT or M_GET; writes and flushes data frames into the partial file as
// they arrive; completes the file when its last byte is in and confirms it with
// M_GOT only once it is on stable storage; handles the peer's M_EOB and interruption.
// handle_M_FILE and handle_M_EOB are declared in protocol/handlers.h.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/receiver_state.h"

namespace vornd {

struct session_state;
struct config_set;
struct skip_entry;

// The `skip` entry that applies to the incoming file `s.in`, or null.
const skip_entry* check_skip(const session_state& s, const config_set& cfg);

// True when `inbound` holds a regular file under the cleaned net name with this size
// and time (compared at two-second precision); its path goes to `local_path`.
bool already_have(const std::string& net_name, int64_t size, int32_t time,
                  const std::string& inbound, std::string* local_path = nullptr);

// The file receiver's part of the receive step: the L bytes of a data frame for the
// file being received. 0 ends the session (the receiver logged why).
int receive_data_frame(session_state& s, const unsigned char* data, size_t len,
                       const config_set& cfg);

// Received files are confirmed in groups: a file written whole waits in
// `s.unconfirmed` (while the session loop groups them) until the group is made safe at
// once, its data first (the data files' syncs, whose writes started as each file
// ended), then each file moves into the inbound, then one sync of the inbound
// directory; only after that sync has returned are the files counted and their M_GOTs
// queued, in the order the files ended. A group has at most
// `max_unconfirmed_files` files and waits at most `max_unconfirmed_wait` from its first
// file; the session loop confirms it sooner whenever no input is waiting, so a file
// that arrives alone is confirmed as soon as it ends.
constexpr size_t max_unconfirmed_files = 64;
constexpr std::chrono::milliseconds max_unconfirmed_wait{50};

// Whether the group must be confirmed now: it is full or has waited its time.
bool unconfirmed_files_due(const receiver_state& s);

// Makes the group safe and queues its M_GOTs; 1, or 0 to end the session (a file that
// could not be placed or made safe: "Local error saving file" queued, the files before
// it confirmed when their names are safe). Nothing to do for an empty group.
int confirm_received_files(session_state& s, const config_set& cfg);

// Ends the reception of `s.in`; a non-empty partial stays for a resume (a packet's
// never does). Gives 0.
int interrupt_receive(session_state& s, const config_set& cfg);

}  // namespace vornd
