// SPDX-License-Identifier: GPL-2.0-or-later
#include "events/delayed_events.h"

#include <algorithm>

#include "events/flag_file.h"
#include "events/run_command.h"
#include "log/log.h"
#include "protocol/delayed_event.h"

namespace vornd {
namespace {

// One session cannot grow the list without end: past this many distinct actions
// (a delayed command with a per-file macro, say), an action is done at once.
constexpr size_t max_delayed_events = 1024;

void run_action(const delayed_event& action)
{
    if (action.kind == 'e') {
        write_log(4, "Running %s", action.text.c_str());
        run_command(action.text);
    } else if (action.kind == 'f') {
        write_log(4, "Creating %s", action.text.c_str());
        raise_flag(action.text);
    }
}

}  // namespace

void add_delayed_event(std::vector<delayed_event>& events, char kind, const std::string& text)
{
    bool held = std::any_of(events.begin(), events.end(), [&](const delayed_event& e) {
        return e.kind == kind && e.text == text;
    });
    if (held) return;
    if (events.size() < max_delayed_events) {
        events.push_back({kind, text});
        return;
    }
    write_log(2, "too many delayed events, running at once");
    run_action({kind, text});
}

void run_delayed_events(std::vector<delayed_event>& events)
{
    for (auto it = events.rbegin(); it != events.rend(); ++it) run_action(*it);
    events.clear();
}

}  // namespace vornd
