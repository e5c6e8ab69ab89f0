// SPDX-License-Identifier: GPL-2.0-or-later
#include "events/run_command.h"

#include <cerrno>

#include "host/process.h"
#include "log/log.h"
#include "runtime/shutdown.h"

namespace vornd {

// Turns leading @ signs into a shell mode, starts the rest of the line and, in waited mode only,
// blocks until the exit code is known.
int run_command(const std::string& line)
{
    write_log(3, "executing `%s'", line.c_str());
    shell_mode mode = shell_mode::waited;
    size_t prefix = 0;
    // Tested before the single @, which would match too: "@@cmd" gives prefix 2 and starts "cmd".
    if (line.starts_with("@@")) {
        mode = shell_mode::detached_quiet;
        prefix = 2;
    } else if (line.starts_with('@')) {
        mode = shell_mode::detached;
        prefix = 1;
    }
    shell_start started = start_shell_command(line.substr(prefix), mode);
    if (started.error != 0) {
        write_log(1, "Error in CreateProcess()=%ld", static_cast<long>(started.error));
        return -1;
    }
    // A detached start gives -1 even on success, so -1 alone does not tell a caller that the
    // command failed.
    if (mode != shell_mode::waited) return -1;
    int exit_code = 0;
    if (wait_shell_command(started.pid, exit_code) != 0) {
        write_log(1, "Error in WaitForSingleObject()=%ld", static_cast<long>(errno));
        return -1;
    }
    write_log(3, "rc=%i", exit_code);
    // By shell convention a command ended by signal N reports 128+N, such as 143 for SIGTERM.
    if (exit_flag && exit_code > 128) write_log(2, "`%s' ended by the shutdown", line.c_str());
    return exit_code;
}

}  // namespace vornd
