// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/session_hooks.h"

#include "config/nodes.h"
#include "protocol/sender.h"
#include "protocol/session_state.h"

namespace vornd {

namespace {
session_hooks installed;
}

void install_session_hooks(const session_hooks& hooks) { installed = hooks; }

session_summary session_summary_of(const session_state& s)
{
    session_summary w;
    w.outgoing = s.outgoing();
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
    return {s.delayed_events, s.queue, s.received_files};
}

void announce_file_arrived(session_state& s, const std::string& path, const config_set& cfg)
{
    if (installed.file_arrived &&
        installed.file_arrived(session_summary_of(s), session_lists_of(s), path, cfg))
        take_queued_responses(s);
}

void after_batch_received(session_state& s, const config_set& cfg)
{
    if (installed.process_received_files)
        installed.process_received_files(session_summary_of(s), session_lists_of(s), cfg);
}

void record_session_history(bool failed, session_state& s, const config_set& cfg)
{
    if (installed.write_history) installed.write_history(failed, session_summary_of(s), cfg);
}

void run_session_delayed_events(std::vector<delayed_event>& events)
{
    if (installed.run_delayed_events) installed.run_delayed_events(events);
    events.clear();
}

}  // namespace vornd
