// SPDX-License-Identifier: GPL-2.0-or-later
// Runs an event's command line through the system shell. A line starting with "@"
// runs detached (a new session and process group of its own) and is not waited for;
// "@@" runs detached with standard input, output and error on /dev/null. Otherwise
// the calling thread waits for the command without limit; at the shutdown, a command
// still running is stopped (see signal_waited_commands), and "`%s' ended by the
// shutdown" follows its "rc=" line.
//
// Threads: runs in the caller's thread; the caller holds no lock.
#pragma once
#include <string>

namespace vornd {

// Logs "executing `%s'" at level 3. Gives the exit code ("rc=%i" at level 3), or -1
// when the command was not waited for or could not be run (logged at level 1).
int run_command(const std::string& line);

}  // namespace vornd
