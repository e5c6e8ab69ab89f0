// SPDX-License-Identifier: GPL-2.0-or-later
// The JSON document of the status snapshot; its schema is in docs/status.md.
#include "common/json_text.h"
#include "daemon/queue_json.h"
#include "daemon/status_render.h"

namespace vornd {

namespace {

// Turns a status snapshot into one JSON document by joining strings: small helpers each return a
// complete value, and render_json places them under their keys. Text taken from the snapshot goes
// through json_string, while numbers are written bare. Separators are put in by hand, before each
// array element but the first. Rates and uptime are worked out from the snapshot's own time, so
// the clock is not read here.
std::string num(uint64_t v) { return std::to_string(v); }

// Element 0 is written as "in" and element 1 as "out"; the reference to an array of exactly two
// makes any other size a compile error.
std::string in_out(const uint64_t (&v)[2]) {
    return "{\"in\":" + num(v[0]) + ",\"out\":" + num(v[1]) + "}";
}

// Bytes per second of a file since it started (what it resumed from not counted).
uint64_t file_rate(const live_file_view& f, std::time_t now) {
    const std::time_t seconds = now - f.started;
    // Both counts are unsigned, so a done below the offset must give 0 here instead of wrapping to
    // a huge number.
    const uint64_t moved = f.done > f.offset ? f.done - f.offset : 0;
    // With no whole second elapsed, or a clock set back, the bytes moved stand as the rate, which
    // also avoids dividing by zero. Offset 1000 and done 5000 after 4 seconds give 1000.
    return seconds > 0 ? moved / static_cast<uint64_t>(seconds) : moved;
}

// An empty name gives null, so the key stays in the document even when there is no file to
// describe.
std::string file_json(const live_file_view& f, std::time_t now) {
    if (f.name.empty()) return "null";
    return "{\"name\":" + json_string(f.name) + ",\"size\":" + num(f.size) + ",\"done\":" + num(f.done) +
           ",\"rate\":" + num(file_rate(f, now)) + "}";
}

std::string session_json(const live_session_view& v, std::time_t now) {
    std::string out = "{\"direction\":";
    out += v.direction == live_direction::out ? "\"out\"" : "\"in\"";
    out += ",\"node\":" + (v.node.empty() ? std::string("null") : json_string(v.node));
    out += ",\"remote\":" + json_string(v.remote);
    out += ",\"started\":" + std::to_string(static_cast<long long>(v.started));
    out += ",\"options\":[";
    std::string words = live_options_text(v.options);
    // "-" stands for no options and must not become an array element; the array then stays empty.
    if (words != "-") {
        std::size_t at = 0;
        bool first = true;
        // The last word has no blank after it, so its end is the text's length and the next start
        // lies one past that, which ends the loop. For "TLS GZ" the starts are 0, 4 and then 7,
        // beyond the length of 6.
        while (at <= words.size()) {
            std::size_t end = words.find(' ', at);
            if (end == std::string::npos) end = words.size();
            out += (first ? "" : ",") + json_string(words.substr(at, end - at));
            first = false;
            at = end + 1;
        }
    }
    out += "],\"files_in\":" + num(v.files_in) + ",\"files_out\":" + num(v.files_out);
    out += ",\"bytes_in\":" + num(v.bytes_in) + ",\"bytes_out\":" + num(v.bytes_out);
    out += ",\"receiving\":" + file_json(v.receiving, now);
    out += ",\"sending\":" + file_json(v.sending, now) + "}";
    return out;
}

std::string bucket_json(const traffic_bucket& b) {
    return "{\"bytes_in\":" + num(b.bytes_in) + ",\"bytes_out\":" + num(b.bytes_out) +
           ",\"sessions\":" + num(b.sessions) + ",\"failures\":" + num(b.failures) + "}";
}

// A template because the hourly and daily arrays have different lengths and so are different
// types.
template <typename Buckets>
std::string buckets_json(const Buckets& buckets) {
    std::string out = "[";
    for (std::size_t i = 0; i < buckets.size(); ++i) out += (i ? "," : "") + bucket_json(buckets[i]);
    return out + "]";
}

std::string traffic_json(const traffic_history& t) {
    // Tells a reader whether a failures count of 0 can be believed: without the binary log,
    // failures are not known.
    std::string out = "{\"failures_known\":";
    out += t.from_binlog ? "true" : "false";
    out += ",\"hours\":" + buckets_json(t.hours) + ",\"days\":" + buckets_json(t.days) + ",\"nodes\":[";
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
        const node_traffic& n = t.nodes[i];
        // The std::string is needed here, since two plain literals cannot be joined with +.
        out += (i ? ",\n  " : "\n  ") + std::string("{\"node\":") + json_string(n.node);
        out += ",\"last_day\":" + bucket_json(n.last_day) + ",\"last_month\":" + bucket_json(n.last_month);
        // A stored 0 means no good session in the window, so it is written as null and not as a
        // date in 1970.
        out += ",\"last_good\":" + (n.last_good ? std::to_string(static_cast<long long>(n.last_good)) : "null");
        out += ",\"days\":" + buckets_json(n.days) + "}";
    }
    return out + "]}";
}

}  // namespace

std::string render_json(const status_snapshot& s) {
    std::string out = "{\"version\":" + json_string(s.version);
    out += ",\"now\":" + std::to_string(static_cast<long long>(s.now));
    out += ",\"started\":" + std::to_string(static_cast<long long>(s.started));
    // The subtraction is signed, so a clock set back after the start shows as a negative uptime.
    out += ",\"uptime\":" + std::to_string(static_cast<long long>(s.now - s.started));
    out += ",\"config\":" + json_string(s.config_path);
    out += ",\n\"sessions\":[";
    for (std::size_t i = 0; i < s.sessions.size(); ++i)
        out += (i ? ",\n  " : "\n  ") + session_json(s.sessions[i], s.now);
    out += "],\n\"totals\":{\"running\":" + in_out(s.totals.running);
    out += ",\"sessions_ok\":" + in_out(s.totals.ended_ok) + ",\"sessions_failed\":" + in_out(s.totals.ended_failed);
    out += ",\"bytes\":" + in_out(s.totals.bytes) + ",\"files\":" + in_out(s.totals.files) + "}";
    out += ",\n\"queue\":[";
    for (std::size_t i = 0; i < s.queue.size(); ++i)
        out += (i ? ",\n  " : "\n  ") + node_queue_json(s.queue[i], s.now, false);
    out += "],\n\"refused\":{\"connections\":{\"no_room\":" + num(s.admission.refused_no_room) +
           ",\"penalty\":" + num(s.admission.refused_penalty) + "}";
    out += ",\"login_timeouts\":" + num(s.admission.login_deadline) + ",\"evicted\":" + num(s.admission.evicted);
    out += ",\"failed_logins\":" + num(s.admission.failed_logins);
    // The first of the two closing braces ends status_requests, the second ends refused.
    out += ",\"status_requests\":{\"method\":" + num(s.refused_requests.method) + ",\"path\":" +
           num(s.refused_requests.path) + ",\"token\":" + num(s.refused_requests.token) + "}}";
    out += ",\n\"traffic\":" + traffic_json(s.traffic) + "}\n";
    return out;
}

}  // namespace vornd
