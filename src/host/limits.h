// SPDX-License-Identifier: GPL-2.0-or-later
// Process resource limits raised at start-up.
#pragma once
#include <string>

namespace vornd {

// Raises the soft limit of open descriptors to the hard limit (to the kernel's
// ceiling when the hard limit is unlimited), so that every allowed session can
// hold its socket and files. A process allowed to (CAP_SYS_RESOURCE) raises both
// limits to the kernel's ceiling (fs.nr_open). Returns the soft limit in force afterwards, or -1
// when it cannot be read; a failure to raise leaves the old limit. `failure` tells
// the call that failed and why ("setrlimit(RLIMIT_NOFILE, %llu): %s"), for the
// caller's log; it is empty when nothing failed.
long raise_descriptor_limit(std::string& failure);

// Raises the soft limit of processes and threads of the user (RLIMIT_NPROC, which
// every session thread counts against) to the hard limit. Results as above.
long raise_thread_limit(std::string& failure);

// The soft limit of open descriptors in force: LONG_MAX when unlimited, -1 when it
// cannot be read.
long descriptor_limit();

// How many descriptors this process has open now, counted in /proc/self/fd (the
// count leaves out the one the listing itself uses); -1 when it cannot be listed.
// It lists every descriptor: for occasional use, not on every accept.
int open_descriptor_count();

}  // namespace vornd
