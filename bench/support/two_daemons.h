// SPDX-License-Identifier: GPL-2.0-or-later
// Two real daemons over loopback for the transfer benchmarks: a sender run to its end
// as the caller (`-p -P`), a receiver already listening, and the figures of one session
// between them (wall time, CPU time of either side). Also large pseudo-random files and
// their check sums. Single-threaded helpers; each call blocks until its work is done.
#pragma once
#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/daemon_files.h"

namespace vornd::bench {

// Seconds on the steady clock.
double now_s();

// User plus system seconds of a resource usage record.
double rusage_cpu(const rusage& ru);

// User plus system seconds of a running process, from /proc.
double process_cpu(pid_t pid);

struct daemon_run {
    double wall = 0, cpu = 0;
    int status = -1;  // exit status, 128 + signal when killed
};

// Runs `n`'s daemon with `args` and its configuration to its end (killed after `limit`
// seconds), with its wall time and CPU time.
daemon_run run_to_end(e2e::node& n, std::vector<std::string> args, double limit);

// Writes `mib` MiB of pseudo-random bytes to `path`; its check sum ("crc/size").
std::string make_big_file(const std::string& path, size_t mib);

// The check sum of the file at `path` in make_big_file's form; "missing" without one.
std::string crc_of_file(const std::string& path);

// A sender and a receiver that know each other and exchange uncompressed,
// unenciphered files at `oblksize`.
void configure_pair(e2e::node& a, e2e::node& b, int oblksize);

struct session_figures {
    daemon_run caller;          // the sender, calling
    double receiver_cpu = 0;    // the answering receiver during the session
    double receiver_wall = 0;   // from the call to the receiver's summary
    bool ok = false;
};

// a (sender) calls b (receiver, already listening) once.
session_figures one_session(e2e::node& a, e2e::node& b, double limit);

// The wall time of a session that moves nothing (the best of three), to take off the
// figures; 0 when no session ended well.
double empty_session_seconds(int oblksize);

}  // namespace vornd::bench
