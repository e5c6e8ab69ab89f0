// The records a finished session leaves: the binary log and the history file. Installed
// into the session's hooks at start-up (see protocol/session_hooks.h); called from the
// session's thread once per session, before its summary line.
#pragma once

namespace vornd {

struct session_state;
struct config_set;

// Appends the session's records; `failed` is true when the session did not succeed.
void write_history(bool failed, session_state& s, const config_set& cfg);

}  // namespace vornd
