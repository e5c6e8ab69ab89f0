// The flag and command actions that events put off until a session has closed. Installed
// into the session's hooks at start-up (see protocol/session_hooks.h); called from the
// session's thread after its socket is closed.
#pragma once
#include <vector>

namespace vornd {

struct delayed_event;

// Runs the actions, newest first, and empties the list.
void run_delayed_events(std::vector<delayed_event>& events);

}  // namespace vornd
