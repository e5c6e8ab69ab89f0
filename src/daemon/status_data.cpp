// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/status_data.h"

#include "common/clock.h"
#include "config/config_set.h"
#include "daemon/options.h"

namespace vornd {

// Collects the status values for one request, calling each source in turn, so the parts can differ
// by whatever happened between two calls. The time is read once, before the rest, and the traffic
// windows are measured from that same moment.
status_snapshot take_status_snapshot(const config_set& cfg, const status_refusal_counts& refused) {
    status_snapshot s;
    s.version = "1.0.4";
    s.now = current_time();
    s.config_path = current_options().config_path.value_or("");
    s.totals = live_totals_snapshot();
    s.started = s.totals.started;
    s.sessions = live_sessions_snapshot();
    s.queue = list_outbound_queue(cfg);
    s.admission = admission_counters_snapshot();
    s.refused_requests = refused;
    s.traffic = read_traffic(cfg, s.now);
    return s;
}

// Words come out in table order and a bit with no entry is dropped: live_gz with live_tls gives
// "TLS GZ".
std::string live_options_text(unsigned options) {
    static const struct { unsigned bit; const char* name; } names[] = {
        {live_crypt, "CRYPT"}, {live_tls, "TLS"}, {live_gz, "GZ"}, {live_bz2, "BZ2"},
        {live_nr, "NR"}, {live_nd, "ND"}};
    std::string out;
    for (const auto& n : names)
        if (options & n.bit) {
            if (!out.empty()) out += ' ';
            out += n.name;
        }
    return out.empty() ? "-" : out;
}

}  // namespace vornd
