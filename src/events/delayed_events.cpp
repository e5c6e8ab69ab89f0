// A minimal body until flags and external commands are built here: the list is emptied
// and nothing runs (nothing puts an action on it yet).
#include "events/delayed_events.h"

#include "protocol/session.h"

namespace vornd {

void run_delayed_events(std::vector<delayed_event>& events)
{
    events.clear();
}

}  // namespace vornd
