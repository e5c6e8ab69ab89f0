// SPDX-License-Identifier: GPL-2.0-or-later
#include "events/received_files.h"

#include "config/config_set.h"
#include "events/event_context.h"
#include "events/file_events.h"
#include "events/srif.h"
#include "protocol/session.h"
#include "protocol/session_loop.h"

namespace vornd {

void file_arrived(session_state& s, const std::string& path, const config_set& cfg)
{
    if (!event_test(s.delayed_events, path, cfg)) return;
    event_context ctx = event_context_of(s);
    srif_fill(ctx, path, s.remote_freq_count > 0, cfg);
    take_queued_responses(s);
}

void process_received_files(session_state& s, const config_set& cfg)
{
    std::vector<std::string> kept;
    kept.swap(s.received_files);
    event_context ctx = event_context_of(s);
    for (const std::string& path : kept) srif_answer_kept(ctx, path, cfg);
}

}  // namespace vornd
