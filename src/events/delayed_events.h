// SPDX-License-Identifier: GPL-2.0-or-later
// The flag and command actions that events put off until a session has closed: each
// (kind, text) pair is held once, and the list runs newest first. Owned by the
// session; filled and run in its thread.
#pragma once
#include <string>
#include <vector>

namespace vornd {

struct delayed_event;

// Adds the action unless the same pair is already there. kind 'f' raises the flag
// named by text, 'e' runs the command text. A list that already holds 1024 actions
// takes no more: the action is done at once instead.
void add_delayed_event(std::vector<delayed_event>& events, char kind, const std::string& text);

// Runs the actions, newest first ("Running %s" or "Creating %s" at level 4), and
// empties the list.
void run_delayed_events(std::vector<delayed_event>& events);

}  // namespace vornd
