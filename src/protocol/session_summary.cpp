// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/session_summary.h"

#include "config/nodes.h"
#include "protocol/session_state.h"

namespace vornd {

// Copies the session's fields into a value that later changes to the session do not reach, while
// session_lists_of binds references, so what a hook adds there lands in the session itself.
session_summary session_summary_of(const session_state& s)
{
    session_summary w;
    w.outgoing = s.outgoing();
    // called_node is null in an incoming session, so the direction must be tested before it is
    // read.
    if (s.outgoing()) w.called_address = s.called_node->address;
    w.presented = s.remote_addresses;
    w.accepted_count = s.accepted_count;
    w.protected_session = s.auth_state == auth_secure;
    w.listed = s.listed;
    w.peer_name = s.peer_name;
    w.peer_address_text = s.peer_address_text;
    w.remote_sysname = s.remote_sysname;
    w.remote_sysop = s.remote_sysop;
    w.remote_location = s.remote_location;
    w.requests_announced = s.remote_freq_count > 0;
    w.session_start = s.session_start;
    w.bytes_received = s.bytes_received;
    w.bytes_sent = s.bytes_sent;
    w.files_received = s.files_received;
    w.files_sent = s.files_sent;
    return w;
}

session_lists session_lists_of(session_state& s)
{
    // Bound by position: the order must match the members of session_lists.
    return {s.delayed_events, s.queue, s.received_files};
}

}  // namespace vornd
