// Minimal bodies for the handlers and steps whose own files are not written yet. Each
// does the least the protocol allows: lines are logged, files offered to us are
// skipped (they stay with the sender), nothing is offered. A file that defines one of
// these for real removes it from here.

#include <cinttypes>

#include "common/words.h"
#include "config/config_set.h"
#include "config/nodes.h"
#include "log/log.h"
#include "daemon/options.h"
#include "protocol/frames.h"
#include "protocol/handlers.h"
#include "protocol/session.h"
#include "protocol/steps.h"

namespace vornd {

// --- after the batch and the session

void process_received_files(session_state& s, const config_set&)
{
    s.received_files.clear();
}

void run_delayed_events(std::vector<delayed_event>& events)
{
    events.clear();
}

}  // namespace vornd
