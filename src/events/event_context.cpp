// SPDX-License-Identifier: GPL-2.0-or-later
#include "events/event_context.h"

#include <algorithm>

namespace vornd {

event_peer event_peer_of(const session_summary& s)
{
    event_peer peer;
    size_t accepted = std::min<size_t>(std::max(s.accepted_count, 0), s.presented.size());
    peer.accepted.assign(s.presented.begin(), s.presented.begin() + accepted);
    peer.protected_session = s.protected_session;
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

event_context event_context_of(const session_summary& who, const session_lists& lists)
{
    return {event_peer_of(who), lists.delayed, lists.queue, lists.received_files};
}

}  // namespace vornd
