// SPDX-License-Identifier: GPL-2.0-or-later
// What the events of a session see of it: the remote's values that fill the command
// macros and the request information file, and the session's lists that events add
// to. Made from the session's summary when a file has arrived or a batch has ended,
// and used only while the session's thread stays in that call.
#pragma once
#include <string>
#include <vector>

#include "common/address.h"
#include "outbound/queue.h"
#include "protocol/session_summary.h"

namespace vornd {

struct delayed_event;

struct event_peer {
    std::vector<ftn_address> accepted;  // the accepted remote addresses, session order
    bool protected_session = false;     // the session is password protected
    bool listed = false;                // some remote address has a node entry
    std::string host_name;              // the remote's host name as the session knows it
    std::string numeric_address;        // its IP address in numeric form; empty: unknown
    std::string sysop;                  // as the remote announced it; empty when not
};

struct event_context {
    event_peer peer;
    std::vector<delayed_event>& delayed;       // run after the session
    ftn_queue& queue;                          // response files are appended here
    std::vector<std::string>& received_files;  // requests kept for the end of the batch
};

event_peer event_peer_of(const session_summary& who);
event_context event_context_of(const session_summary& who, const session_lists& lists);

}  // namespace vornd
