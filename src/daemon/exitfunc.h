// SPDX-License-Identifier: GPL-2.0-or-later
// The exit routine that stops every thread in order and cleans up, and the break
// signals that start it.
#pragma once
#include <atomic>

namespace vornd {

// True once start-up has created the pid file; the exit routine removes it then.
extern std::atomic<bool> pid_file_written;

// The exit routine, run once at process exit: sets exit_flag, closes the listening
// sockets and shuts down the session sockets, waits for the managers and sessions to
// end (giving up after 4 seconds in which none ends), removes the busy flags and the
// pid file, and closes the process locks.
void exitfunc();

// Registers exitfunc to run at process exit and starts the thread that turns break
// signals into console events. False when either fails.
bool install_break_handlers();

// Console events: 0 keyboard interrupt, 1 keyboard break, 2 console closed, 5 log-off,
// 6 system shutdown, 254 service stop, 255 service restart. SigHandler logs the cause
// and gives true when the event is to be ignored; SigHandlerNT ends the process with
// status 0 unless SigHandler says to ignore the event.
bool SigHandler(unsigned long code);
void SigHandlerNT(unsigned long code);

}  // namespace vornd
