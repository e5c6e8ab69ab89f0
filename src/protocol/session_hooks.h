// SPDX-License-Identifier: GPL-2.0-or-later
// The session's calls into the layers above it: what happens to a file once it is in
// the inbound, to the received files at the end of a batch, the history records of a finished session and the delayed event
// actions run after its close. The protocol layer declares them and calls them; start-up
// installs the bodies (the events layer's functions) before the first session begins.
// The bodies see the session through a session_summary and the lists they add to
// (protocol/session_summary.h), made at each call, never the session's whole state.
//
// Threads: install once, before any session thread starts; sessions only read the
// installed record afterwards. An unset hook does nothing; the session itself empties
// the received-files list after the batch and the delayed events after the close.
#pragma once
#include <string>
#include <vector>

#include "protocol/session_summary.h"

namespace vornd {

struct session_state;
struct config_set;

struct session_hooks {
    // A received file is now at `path` in the inbound: its flag and command events, the
    // answer to a request. Called before the file is counted and logged as received.
    // True when the file's events ran (response files may have joined the queue).
    bool (*file_arrived)(const session_summary& who, const session_lists& lists,
                         const std::string& path, const config_set& cfg) = nullptr;
    // At the end of a batch with received files: hands them to the file-request and
    // event processing; response files it queues land in the session's queue.
    void (*process_received_files)(const session_summary& who, const session_lists& lists,
                                   const config_set& cfg) = nullptr;
    // Once per session, before its summary line: the binary log and history records.
    void (*write_history)(bool failed, const session_summary& who, const config_set& cfg) = nullptr;
    // After the session's close: runs the delayed flag and command actions, newest
    // first, and empties the list.
    void (*run_delayed_events)(std::vector<delayed_event>& events) = nullptr;
};

// Replaces the installed hooks; see the thread rule above.
void install_session_hooks(const session_hooks& hooks);

// The steps the session calls; each runs the installed hook or its empty default.
// After a file's events ran, the response files they queued are taken into the
// session's queue (take_queued_responses).
void announce_file_arrived(session_state& s, const std::string& path, const config_set& cfg);
void after_batch_received(session_state& s, const config_set& cfg);
void record_session_history(bool failed, session_state& s, const config_set& cfg);
void run_session_delayed_events(std::vector<delayed_event>& events);

}  // namespace vornd
