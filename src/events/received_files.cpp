// SPDX-License-Identifier: GPL-2.0-or-later
#include "events/received_files.h"

#include "config/config_set.h"
#include "events/event_context.h"
#include "events/file_events.h"
#include "events/srif.h"

namespace vornd {

// Links a session to its file events: an arriving file must pass event_test before srif_fill goes
// through its entries, and requests held in received_files are answered when the batch ends.
bool file_arrived(const session_summary& who, const session_lists& lists,
                  const std::string& path, const config_set& cfg)
{
    if (!event_test(lists.delayed, path, cfg)) return false;
    event_context ctx = event_context_of(who, lists);
    srif_fill(ctx, path, who.requests_announced, cfg);
    return true;
}

void process_received_files(const session_summary& who, const session_lists& lists,
                            const config_set& cfg)
{
    std::vector<std::string> kept;
    // The swap empties the session's list before the first answer, so the loop walks a local
    // vector that no answer can change.
    kept.swap(lists.received_files);
    event_context ctx = event_context_of(who, lists);
    for (const std::string& path : kept) srif_answer_kept(ctx, path, cfg);
}

}  // namespace vornd
