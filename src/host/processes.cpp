// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/processes.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <limits>

namespace vornd {

// Probes the id with signal 0, which checks without delivering anything.
bool process_running(long pid) {
    // kill would take 0 or a negative id as a process group.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno != ESRCH;
}

}  // namespace vornd
