// SPDX-License-Identifier: GPL-2.0-or-later
// What happens to the files a session receives: the events bound to each file as it
// arrives, and the file requests kept for the end of the batch. Called from the
// session's thread.
#pragma once
#include <string>

namespace vornd {

struct session_state;
struct config_set;

// A file has just been placed in the inbound at `path`: its flags and commands run,
// and a request is answered at once when the remote announced it (else kept for the
// end of the batch). Response files join the session's queue; those to delete at the
// end of the session go on its kill list.
void file_arrived(session_state& s, const std::string& path, const config_set& cfg);

// At the end of a batch: answers the requests kept in the session's received-files
// list and empties it; response files join the session's queue.
void process_received_files(session_state& s, const config_set& cfg);

}  // namespace vornd
