// SPDX-License-Identifier: GPL-2.0-or-later
// Everything the status listener shows, gathered at the moment of a request: the live
// sessions and totals of the runtime registry, the outbound per node (as vornd-queue
// lists it), what admission refused, what the listener itself refused, and the traffic
// of the history files. Nothing of it is kept between requests.
//
// Threads: the status listener's; the pieces are read through their own snapshots.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "daemon/status_history.h"
#include "outbound/listing.h"
#include "runtime/admission_counters.h"
#include "runtime/live_sessions.h"

namespace vornd {

struct config_set;

// Requests the listener refused since start-up, by reason.
struct status_refusal_counts {
    uint64_t method = 0, path = 0, token = 0;
};

struct status_snapshot {
    std::string version;
    std::time_t now = 0;
    std::time_t started = 0;
    std::string config_path;
    std::vector<live_session_view> sessions;
    live_totals totals;
    std::vector<node_queue> queue;
    admission_counts admission;
    status_refusal_counts refused_requests;
    traffic_history traffic;
};

status_snapshot take_status_snapshot(const config_set& cfg, const status_refusal_counts& refused);

// The options of a session as words ("CRYPT TLS GZ NR"); "-" for none.
std::string live_options_text(unsigned options);

}  // namespace vornd
