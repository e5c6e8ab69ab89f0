// SPDX-License-Identifier: GPL-2.0-or-later
// The signals the daemon takes: SIGINT, SIGQUIT and SIGTERM end it, SIGHUP reloads its
// configuration. They are blocked in every thread and taken by one thread that waits
// for them.
#pragma once
#include <signal.h>

namespace vornd {

// Blocks the break signals in the calling thread (threads it starts inherit the mask)
// and ignores SIGPIPE for the whole process.
void block_break_signals();

// Blocks the break signals for a scope and restores the previous mask after it.
class break_signals_blocked {
public:
    break_signals_blocked();
    ~break_signals_blocked();
    break_signals_blocked(const break_signals_blocked&) = delete;
    break_signals_blocked& operator=(const break_signals_blocked&) = delete;

private:
    sigset_t previous_;
};

// What wait_break_signal gives for SIGHUP: not a console event, a reload request.
inline constexpr unsigned long reload_signal = 256;

// Waits for the next of these signals and gives its console-event code: SIGINT 0
// (keyboard interrupt), SIGQUIT 1 (keyboard break), SIGTERM 6 (system shutdown); or
// reload_signal for SIGHUP. The signals must be blocked in the calling thread.
unsigned long wait_break_signal();

}  // namespace vornd
