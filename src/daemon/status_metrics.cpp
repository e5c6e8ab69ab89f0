// SPDX-License-Identifier: GPL-2.0-or-later
// The Prometheus text format of the status snapshot.
#include <cinttypes>
#include <cstdio>

#include "daemon/status_render.h"

namespace vornd {

namespace {

// Builds the metrics text by appending to one buffer held by metrics_text. render_metrics() writes
// the build and start-up values, then hands the same buffer to the session, queue and refusal
// functions and finally moves the text out. A family's header has to be written before its
// samples, and samples of one name stay together, which is why the queue is walked once per
// family. Node names and the version pass through label(); other labels are fixed text. Index 0
// means in and 1 means out in the per-direction arrays.
const char* const direction_names[2] = {"in", "out"};

// A label value: backslash, double quote and line end escaped.
std::string label(std::string_view text) {
    std::string out;
    // The text a"b\c becomes a\"b\\c. Other bytes, UTF-8 included, pass unchanged.
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

class metrics_text {
public:
    // The help text goes out unescaped, so it must hold no backslash or line end.
    void family(const char* name, const char* type, const char* help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    // The overloads take exactly uint64_t or double. Another integer type converts equally well to
    // both and does not compile, hence the uint64_t casts at the callers.
    void sample(const char* name, const std::string& labels, uint64_t value) {
        // The largest value, 18446744073709551615, has 20 digits and fits.
        char buf[32];
        std::snprintf(buf, sizeof buf, "%" PRIu64, value);
        line(name, labels, buf);
    }
    void sample(const char* name, const std::string& labels, double value) {
        char buf[40];
        // Seventeen significant digits are enough to read back the same double.
        std::snprintf(buf, sizeof buf, "%.17g", value);
        line(name, labels, buf);
    }
    // Leaves the buffer moved from, so it is the last call on the object.
    std::string take() { return std::move(out_); }

private:
    // The labels come ready quoted and joined by commas. Name x, labels node="a" and value 5 give
    // x{node="a"} 5; without labels the braces are left out. No timestamp is written, so the
    // scraper uses its own time.
    void line(const char* name, const std::string& labels, const char* value) {
        out_ += name;
        if (!labels.empty()) {
            out_ += '{';
            out_ += labels;
            out_ += '}';
        }
        out_ += ' ';
        out_ += value;
        out_ += '\n';
    }
    std::string out_;
};

// d must be 0 or 1, as it indexes the name table directly.
std::string direction_label(int d) { return std::string("direction=\"") + direction_names[d] + "\""; }
std::string node_label(const std::string& node) { return "node=\"" + label(node) + "\""; }

void session_metrics(metrics_text& m, const status_snapshot& s) {
    m.family("vornd_sessions_running", "gauge", "Sessions running now, by direction.");
    for (int d = 0; d < 2; ++d) m.sample("vornd_sessions_running", direction_label(d), s.totals.running[d]);
    m.family("vornd_sessions_total", "counter", "Sessions ended since start-up, by direction and result.");
    for (int d = 0; d < 2; ++d) {
        // Both results are written for each direction, even at zero, so the series exist from the
        // first scrape.
        m.sample("vornd_sessions_total", direction_label(d) + ",result=\"ok\"", s.totals.ended_ok[d]);
        m.sample("vornd_sessions_total", direction_label(d) + ",result=\"failed\"", s.totals.ended_failed[d]);
    }
    m.family("vornd_transferred_bytes_total", "counter",
             "Bytes of files received whole (in) and sent and confirmed (out) since start-up.");
    for (int d = 0; d < 2; ++d) m.sample("vornd_transferred_bytes_total", direction_label(d), s.totals.bytes[d]);
    m.family("vornd_transferred_files_total", "counter",
             "Files received whole (in) and sent and confirmed (out) since start-up.");
    for (int d = 0; d < 2; ++d) m.sample("vornd_transferred_files_total", direction_label(d), s.totals.files[d]);

    m.family("vornd_session_duration_seconds", "histogram", "Durations of the sessions ended since start-up.");
    // The snapshot counts each duration in one bucket, whereas the format wants every bucket to
    // include the shorter ones. With two bounds and buckets 2, 3 and 1, the bounded samples read 2
    // and 5, and +Inf reads 6.
    uint64_t cumulative = 0, count = 0;
    // The total covers all buckets, also one past the last bound, which the loop below does not
    // reach.
    for (uint64_t b : s.totals.duration_buckets) count += b;
    for (std::size_t i = 0; i < live_duration_bounds.size(); ++i) {
        cumulative += s.totals.duration_buckets[i];
        char le[32];
        // %g drops trailing zeros, so a bound of 60 reads le="60".
        std::snprintf(le, sizeof le, "le=\"%g\"", live_duration_bounds[i]);
        m.sample("vornd_session_duration_seconds_bucket", le, cumulative);
    }
    // +Inf and _count must agree, so both come from the same total.
    m.sample("vornd_session_duration_seconds_bucket", "le=\"+Inf\"", count);
    m.sample("vornd_session_duration_seconds_sum", "", s.totals.duration_sum);
    m.sample("vornd_session_duration_seconds_count", "", count);
}

void queue_metrics(metrics_text& m, const status_snapshot& s) {
    m.family("vornd_queue_files", "gauge", "Files waiting in the outbound for a node.");
    // With an empty queue the family has its header lines and no samples.
    for (const node_queue& q : s.queue)
        m.sample("vornd_queue_files", node_label(format_ftn_address(q.address)), uint64_t(q.file_count));
    m.family("vornd_queue_bytes", "gauge", "Bytes waiting in the outbound for a node.");
    for (const node_queue& q : s.queue)
        m.sample("vornd_queue_bytes", node_label(format_ftn_address(q.address)), q.bytes);
    m.family("vornd_queue_oldest_age_seconds", "gauge", "Age of the oldest file waiting for a node.");
    // A zero time means no known file age, so the sample is left out instead of showing an age
    // since 1970. If the clock went back, say now 1000 and oldest 1060, the age is 0; the
    // difference of -60 would become a huge unsigned number.
    for (const node_queue& q : s.queue)
        if (q.oldest > 0)
            m.sample("vornd_queue_oldest_age_seconds", node_label(format_ftn_address(q.address)),
                     uint64_t(s.now > q.oldest ? s.now - q.oldest : 0));
    m.family("vornd_node_last_good_session_timestamp_seconds", "gauge",
             "End of the last session with a node that ended well, within the history's last 30 days.");
    // A node with no good session gets no sample, since a zero would read as a session in 1970.
    for (const node_traffic& n : s.traffic.nodes)
        if (n.last_good > 0)
            m.sample("vornd_node_last_good_session_timestamp_seconds", node_label(n.node), uint64_t(n.last_good));
}

void refusal_metrics(metrics_text& m, const status_snapshot& s) {
    m.family("vornd_connections_refused_total", "counter", "Incoming connections refused, by rule.");
    // One name with a rule label lets the rules be summed or shown apart.
    m.sample("vornd_connections_refused_total", "rule=\"no_room\"", s.admission.refused_no_room);
    m.sample("vornd_connections_refused_total", "rule=\"penalty\"", s.admission.refused_penalty);
    m.family("vornd_login_timeouts_total", "counter", "Sessions ended by the login deadline.");
    m.sample("vornd_login_timeouts_total", "", s.admission.login_deadline);
    m.family("vornd_sessions_evicted_total", "counter", "Waiting sessions ended to make room for another address.");
    m.sample("vornd_sessions_evicted_total", "", s.admission.evicted);
    m.family("vornd_failed_logins_total", "counter", "Logins that failed, by any cause.");
    m.sample("vornd_failed_logins_total", "", s.admission.failed_logins);
    m.family("vornd_status_requests_refused_total", "counter", "Requests the status listener refused, by reason.");
    // The reasons match the three counters of the refusal log, which the page adds up into one
    // row.
    m.sample("vornd_status_requests_refused_total", "reason=\"method\"", s.refused_requests.method);
    m.sample("vornd_status_requests_refused_total", "reason=\"path\"", s.refused_requests.path);
    m.sample("vornd_status_requests_refused_total", "reason=\"token\"", s.refused_requests.token);
}

}  // namespace

std::string render_metrics(const status_snapshot& s) {
    metrics_text m;
    m.family("vornd_build_info", "gauge", "The running version.");
    // The value is a constant 1; the information is in the label.
    m.sample("vornd_build_info", "version=\"" + label(s.version) + "\"", uint64_t(1));
    m.family("vornd_start_time_seconds", "gauge", "Start-up time of the daemon, seconds since 1970.");
    m.sample("vornd_start_time_seconds", "", uint64_t(s.started));
    session_metrics(m, s);
    queue_metrics(m, s);
    refusal_metrics(m, s);
    return m.take();
}

}  // namespace vornd
