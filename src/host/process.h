// SPDX-License-Identifier: GPL-2.0-or-later
// Starting a command line through the system shell ("/bin/sh -c"), waited for or
// detached. The started process inherits no descriptor but standard input, output and
// error, runs with every signal unblocked and at its default action, and is always
// reaped: a waited one by wait_shell_command, a detached one at once, since it runs in
// a grandchild that is handed to the system's reaper (the intermediate child that
// starts it ends and is collected before start_shell_command returns). Where this
// process is the one that orphans come back to (the first process of a container, or
// a child subreaper), each start and each wait also collects the ended detached
// commands, never a waited one.
//
// Threads: any thread may start and wait for its own commands; no lock is taken. The
// caller must hold no lock another thread could need while a waited command runs.
#pragma once
#include <sys/types.h>

#include <string>

namespace vornd {

enum class shell_mode {
    waited,          // a child of this process, in a process group of its own; wait for it
    detached,        // a new session and process group; not waited for
    detached_quiet,  // detached, with standard input, output and error on /dev/null
};

struct shell_start {
    pid_t pid = -1;  // the waited command's process; -1 when detached or not started
    int error = 0;   // errno of the failed start; 0 when the shell is running
};

// Starts the shell on `command`. Returns once the shell runs (or could not be run).
shell_start start_shell_command(const std::string& command, shell_mode mode);

// Waits without limit for a waited command and reaps it. 0 with its exit code
// (128 + the signal number when a signal ended it), or -1 with errno set.
int wait_shell_command(pid_t pid, int& exit_code);

// Sends `sig` to the process group of every waited command still running (each runs
// in a group of its own); gives how many there are. For the shutdown: the threads
// that wait for them then go on as after any end of their commands. From then on,
// whatever is left in the group of a waited command that ends is killed with it.
int signal_waited_commands(int sig);

}  // namespace vornd
