// SPDX-License-Identifier: GPL-2.0-or-later
// The events bound to received files by `flag` and `exec` entries: each entry whose
// mask matches the file's full path (ignoring case) raises its flag or runs its
// command, at once ("!" entries) or after the session (the delayed list).
//
// Threads: the session's thread; commands run without any lock held.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vornd {

struct config_set;
struct delayed_event;
struct event_peer;

// Runs the `flag` entries matching `path`, in order, and logs each matching entry
// ("got %s, %screating %s" or "got %s, %sstarting %s" at level 4). Gives whether an
// `exec` entry matched: the caller then hands the file to srif_fill, which runs them.
bool event_test(std::vector<delayed_event>& delayed, const std::string& path,
                const config_set& cfg);

// Expands the command template for the received file (events/command_macros.h) and
// runs it now (`immediate`) or adds it to `delayed`. A command that would carry an
// unsafe file name is not run: "Security problem. Execution aborted..." at level 1,
// and the result is false; true when the command ran or was added.
bool event_run(std::vector<delayed_event>& delayed, std::string_view templ,
               const std::string& path, const event_peer& peer, bool immediate);

}  // namespace vornd
