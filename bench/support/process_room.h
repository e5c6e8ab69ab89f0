// SPDX-License-Identifier: GPL-2.0-or-later
// What a benchmark needs of its own process before it opens thousands of connections:
// the soft descriptor limit raised to the hard one (the daemons it starts inherit it),
// and loopback listeners on a port the kernel picks.
#pragma once

namespace vornd::bench {

// Raises this process's soft RLIMIT_NOFILE to its hard limit; a failure leaves it as it was.
// Returns the soft limit in force afterwards (0 when it cannot be read).
long raise_descriptor_limit();

// A listening TCP socket on 127.0.0.1 at a port the kernel picks, close-on-exec, with
// `backlog`; sets `port`. Returns the descriptor (the caller closes it), -1 on failure.
int loopback_listener(int backlog, int& port);

}  // namespace vornd::bench
