// SPDX-License-Identifier: GPL-2.0-or-later
// Admission of incoming connections by descriptors. A session holds several
// descriptors at once, so the server manager accepts a connection only while the
// descriptors the daemon holds without sessions, plus a reserve for every running
// session and for the new one, stay within the descriptor limit. Beyond that, new
// callers wait in the listen backlog until sessions end; a connection is never
// accepted only to fail for want of a descriptor.
// Used by the server manager's thread only; logs through write_log.
#pragma once
#include <chrono>
#include <climits>
#include <vector>

namespace vornd {

// The most descriptors one session holds at once: its socket; the file being
// received; the file being sent and the flow file it came from; and two short-lived
// ones beside them (a partial's header, a directory listing, a busy flag or a flag
// file being made, a history or request file written, the pipe of a command).
constexpr int session_descriptor_reserve = 6;

// What the daemon opens besides its sessions, at most, on top of what it holds at
// idle: the log and history files, a configuration reload with its included files
// and certificates, the outbound scan's nested directories, a command's pipes.
constexpr int manager_descriptor_margin = 16;

struct descriptor_budget {
    long limit = LONG_MAX;  // the soft limit in force
    long base = 0;          // held without sessions: open at idle plus the margin
};

// The budget now: the limit in force and the descriptors open at this moment (to be
// taken while no session runs). An unreadable limit counts as no limit.
descriptor_budget measure_descriptor_budget();

// How many sessions fit in the budget at once; at least 1.
long sessions_that_fit(const descriptor_budget& budget);

// Decides, before each wait for connections, whether the manager may accept one.
class accept_gate {
public:
    // A budget measured afresh; a hold-back in progress goes on under it.
    void set_budget(descriptor_budget budget) { budget_ = budget; }
    const descriptor_budget& budget() const { return budget_; }

    // True when one more session fits beside `sessions` running (one always fits
    // when none runs). A refusal while a caller waits begins a hold-back, logged once
    // ("servmgr: %d sessions hold the descriptors a limit of %ld allows, new callers
    // wait", level 2); it ends, logged once ("servmgr: accepting again after %.1f s,
    // at most %d callers waited", level 2), when there is room and nobody waits.
    bool admit(int sessions, const std::vector<int>& listeners);

private:
    using clock = std::chrono::steady_clock;
    descriptor_budget budget_;
    bool holding_ = false;
    int peak_waiting_ = 0;
    clock::time_point since_;
};

}  // namespace vornd
