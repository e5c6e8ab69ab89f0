// SPDX-License-Identifier: GPL-2.0-or-later
// Who holds a listening TCP socket: the listening sockets of this network namespace
// and the sockets a process holds, as the kernel's process and network tables show
// them. For the configuration check, which must tell a port held by the running
// daemon (its own, given back at a reload) from one held by another program. Safe
// from any thread; every function reads the tables afresh.
#pragma once
#include <sys/socket.h>
#include <sys/types.h>

#include <set>
#include <vector>

namespace vornd {

// The socket identities (inodes) of the listening TCP sockets that a bind of `addr`
// (IPv4 or IPv6, the IPv6 socket taking IPv6 only) would clash with: the same port
// and the same address, or a wildcard address on either side. Empty when none, or
// when the tables cannot be read.
std::vector<unsigned long> clashing_listeners(const sockaddr* addr);

// The socket identities among the descriptors of process `pid`; empty when the
// process does not exist or its descriptors may not be read by this user.
std::set<unsigned long> process_sockets(pid_t pid);

// The processes other than this one whose command name is `name`.
std::vector<pid_t> processes_named(const char* name);

}  // namespace vornd
