// What happens to the files received in a batch: file requests answered, events on
// arrival run. Installed into the session's hooks at start-up (see protocol/session_hooks.h);
// called from the session's thread at the end of each batch with received files.
#pragma once

namespace vornd {

struct session_state;
struct config_set;

// Takes the session's received-files list; response files it queues land in the
// session's queue. The list is emptied by the session afterwards.
void process_received_files(session_state& s, const config_set& cfg);

}  // namespace vornd
