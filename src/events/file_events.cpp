// SPDX-License-Identifier: GPL-2.0-or-later
#include "events/file_events.h"

#include "common/mask.h"
#include "config/config_set.h"
#include "events/command_macros.h"
#include "events/delayed_events.h"
#include "events/flag_file.h"
#include "events/run_command.h"
#include "log/log.h"

namespace vornd {

// Matches a received file against the configured events and carries out their actions, at once or
// through the delayed list. event_test handles flags itself but merely logs and reports command
// entries; event_run later expands one command template and starts or queues it.
bool event_test(std::vector<delayed_event>& delayed, const std::string& path,
                const config_set& cfg)
{
    bool exec_matched = false;
    for (const event_entry& e : cfg.events) {
        if (!match_mask(e.mask, path, true)) continue;
        const char* when = e.immediate ? "" : "delayed ";
        // An empty command marks a flag entry. There is no early exit, so one file can raise
        // several flags.
        if (e.command.empty()) {
            write_log(4, "got %s, %screating %s", e.mask.c_str(), when, e.flag_path.c_str());
            if (e.immediate)
                raise_flag(e.flag_path);
            else
                add_delayed_event(delayed, 'f', e.flag_path);
        } else {
            write_log(4, "got %s, %sstarting %s", e.mask.c_str(), when, e.command.c_str());
            exec_matched = true;
        }
    }
    return exec_matched;
}

bool event_run(std::vector<delayed_event>& delayed, std::string_view templ,
               const std::string& path, const event_peer& peer, bool immediate)
{
    // Expansion happens now even for a delayed command, so the list holds finished text and needs
    // neither the path nor the peer later.
    expanded_command command = expand_command(templ, path, peer);
    if (command.aborted) {
        write_log(1, "Security problem. Execution aborted...");
        return false;
    }
    if (immediate)
        run_command(command.text);
    else
        add_delayed_event(delayed, 'e', command.text);
    return true;
}

}  // namespace vornd
