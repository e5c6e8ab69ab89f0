// SPDX-License-Identifier: GPL-2.0-or-later
// One event action that a session puts off until it has closed. The receiving side
// keeps the list (protocol/receiver_state.h); the events of received files add to it
// (events/delayed_events.h), and the session runs it after the close.
#pragma once
#include <string>

namespace vornd {

// kind 'f' creates the flag file named by text, 'e' runs the command text.
struct delayed_event {
    char kind = 0;
    std::string text;
};

}  // namespace vornd
