// SPDX-License-Identifier: GPL-2.0-or-later
#include "events/event_context.h"

#include <algorithm>

#include "protocol/session.h"

namespace vornd {

event_peer event_peer_of(const session_state& s)
{
    event_peer peer;
    size_t accepted = std::min<size_t>(std::max(s.accepted_count, 0), s.remote_addresses.size());
    peer.accepted.assign(s.remote_addresses.begin(), s.remote_addresses.begin() + accepted);
    peer.protected_session = s.auth_state == auth_secure;
    peer.listed = s.listed;
    // "unknown" and "invalid" stand for an address the session could not read; an
    // incoming session without a resolved name names the peer by that text.
    if (s.peer_address_text != "unknown" && s.peer_address_text != "invalid")
        peer.numeric_address = s.peer_address_text;
    if (!peer.numeric_address.empty() || s.peer_name != s.peer_address_text)
        peer.host_name = s.peer_name;
    peer.sysop = s.remote_sysop;
    return peer;
}

event_context event_context_of(session_state& s)
{
    return {event_peer_of(s), s.delayed_events, s.queue, s.received_files};
}

}  // namespace vornd
