// SPDX-License-Identifier: GPL-2.0-or-later
// What happens to the files a session receives: the events bound to each file as it
// arrives, and the file requests kept for the end of the batch. Called from the
// session's thread.
#pragma once
#include <string>

#include "protocol/session_summary.h"

namespace vornd {

struct config_set;

// A file has just been placed in the inbound at `path`: its flags and commands run,
// and a request is answered at once when the remote announced it (else kept for the
// end of the batch). Response files join the session's queue. True when the file's
// events ran (the session then takes the queued responses: those to delete at the end
// of the session go on its kill list).
bool file_arrived(const session_summary& who, const session_lists& lists,
                  const std::string& path, const config_set& cfg);

// At the end of a batch: answers the requests kept in the session's received-files
// list and empties it; response files join the session's queue.
void process_received_files(const session_summary& who, const session_lists& lists,
                            const config_set& cfg);

}  // namespace vornd
