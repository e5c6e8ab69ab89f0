// SPDX-License-Identifier: GPL-2.0-or-later
// What the layers above the session see of it: the remote as the session knows it, the
// session's direction, times and counters (for the command macros, the request
// information file and the history records), and the session's lists that events add
// to. session_summary_of and session_lists_of make them from the session when it
// calls a hook (protocol/session_hooks.h).
//
// Lifetime and threads: a summary is a copy, taken in the session's thread for one
// call; the lists are the session's own, lent for that call only.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/address.h"

namespace vornd {

class ftn_queue;
struct delayed_event;
struct session_state;

struct session_summary {
    bool outgoing = false;                  // a call this side made
    ftn_address called_address;             // the called node, for a call
    std::vector<ftn_address> presented;     // the remote's addresses, accepted first
    int accepted_count = 0;                 // how many of `presented` are accepted
    bool protected_session = false;         // the session is password protected
    bool listed = false;                    // some remote address has a node entry
    std::string peer_name;                  // names the peer in logs
    std::string peer_address_text;          // numeric address, "unknown" or "invalid"
    std::string remote_sysname, remote_sysop, remote_location;  // as announced
    bool requests_announced = false;        // the remote announced file requests
    std::time_t session_start = 0;
    std::uint64_t bytes_received = 0, bytes_sent = 0;
    int files_received = 0, files_sent = 0;
};

// The session's lists that the events of a received file or of a batch add to.
struct session_lists {
    std::vector<delayed_event>& delayed;       // run after the session's close
    ftn_queue& queue;                          // response files are appended here
    std::vector<std::string>& received_files;  // requests kept for the end of the batch
};

// What the hooks see of `s`, as it is now.
session_summary session_summary_of(const session_state& s);
session_lists session_lists_of(session_state& s);

}  // namespace vornd
