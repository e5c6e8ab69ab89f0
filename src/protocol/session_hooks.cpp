// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/session_hooks.h"

#include "protocol/sender.h"
#include "protocol/session_state.h"

namespace vornd {

namespace {
// One process-wide record of function pointers, null until installed, through which the session's
// steps reach the layers above, with a summary and lists built afresh for each call that takes
// them.
session_hooks installed;
}

void install_session_hooks(const session_hooks& hooks) { installed = hooks; }

void announce_file_arrived(session_state& s, const std::string& path, const config_set& cfg)
{
    // An unset hook or a false result skips the take, leaving the session's queue as it was.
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
    // Clears even when no hook is set, so no action stays behind to run twice.
    events.clear();
}

}  // namespace vornd
