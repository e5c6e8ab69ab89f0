// SPDX-License-Identifier: GPL-2.0-or-later
// The end of the process: exit_flag, which every loop and wait checks, the markers of
// the running managers, and end_process, the one way to end the process once threads
// run. The exit routine itself (daemon/exitfunc.h) runs from exit() and uses
// enter_exit_routine to take its turn.
#pragma once
#include <sys/types.h>

#include <atomic>

namespace vornd {

// Set once the process begins to shut down; every loop and wait checks it.
extern std::atomic<bool> exit_flag;

// Non-zero while the client manager runs; clientmgr clears it when it ends.
extern std::atomic<int> client_manager_marker;
// The process id, stored just before the managers start; servmgr clears it when it ends.
extern std::atomic<pid_t> server_manager_marker;

// Ends the process with `status` through the exit routines. Call it instead of exit()
// or a return from main: a thread that calls it while another thread is already
// ending the process releases its process locks and waits for the end; the thread
// running the exit routines (a fatal message from inside them) leaves at once.
// create_process_locks makes it the end of every fatal log message.
[[noreturn]] void end_process(int status);

// For the exit routine, at its start: when another thread is already ending the
// process, releases this thread's process locks and waits for the end (it never
// returns then); otherwise the end belongs to the calling thread from now on.
void enter_exit_routine();

}  // namespace vornd
