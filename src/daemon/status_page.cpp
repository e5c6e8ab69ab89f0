// SPDX-License-Identifier: GPL-2.0-or-later
// The HTML page of the status snapshot: server-rendered HTML5 without any script, that
// reloads itself every 10 seconds and fits a phone's screen (tables scroll sideways on
// their own); charts are inline SVG.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "common/clock.h"
#include "daemon/human_units.h"
#include "daemon/status_render.h"

namespace vornd {

namespace {

// Writes the page into one string: render_page() adds the head and the style, then the four
// sections append to the same string in the order they appear on screen. Names, addresses,
// messages and paths from the snapshot pass through html(), while numbers, units and fixed words
// go in directly. The session, queue and node tables give way to a sentence when they have no
// rows. Charts are made of rectangles from svg_rect(), whose class names must match the style
// sheet. Ages are reckoned from the snapshot's own time, so the whole page describes one moment.
std::string html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8, are not negative
    // and do not fall under the control character test below.
    for (unsigned char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            // Control characters, tabs and line ends included, become a question mark.
            default: out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
        }
    }
    return out;
}

// An empty name means that no file is moving in this direction.
std::string file_cell(const live_file_view& f, std::time_t now) {
    if (f.name.empty()) return "-";
    const std::time_t seconds = now - f.started;
    // Only bytes moved in this session count towards the rate. A file resumed at 500 that stands
    // at 900 after 10 seconds has moved 400, which gives 40 a second. The test keeps the unsigned
    // subtraction from wrapping when done is below the offset.
    const uint64_t moved = f.done > f.offset ? f.done - f.offset : 0;
    // Within the first second, or after the clock went back, the bytes moved stand as the rate,
    // which also avoids a division by zero.
    const uint64_t rate = seconds > 0 ? moved / static_cast<uint64_t>(seconds) : moved;
    return html(f.name) + "<br><small>" + human_size(f.done) + " of " + human_size(f.size) + ", " +
           human_size(rate) + "/s</small>";
}

void sessions_section(std::string& out, const status_snapshot& s) {
    out += "<h2>Sessions (" + std::to_string(s.sessions.size()) + ")</h2>\n";
    if (s.sessions.empty()) {
        out += "<p>No session is running.</p>\n";
        return;
    }
    out += "<div class=\"scroll\"><table id=\"sessions\"><tr><th>Node</th><th>Dir</th><th>Remote</th>"
           "<th>Since</th><th>Receiving</th><th>Sending</th><th>Options</th></tr>\n";
    // A session whose node is not known is shown with a question mark; a direction without a file
    // shows a dash.
    for (const live_session_view& v : s.sessions)
        out += "<tr class=\"session\"><td>" + html(v.node.empty() ? "?" : v.node) + "</td><td>" +
               (v.direction == live_direction::out ? "out" : "in") + "</td><td>" + html(v.remote) +
               "</td><td>" + human_span(s.now - v.started) + "</td><td>" + file_cell(v.receiving, s.now) +
               "</td><td>" + file_cell(v.sending, s.now) + "</td><td>" + live_options_text(v.options) +
               "</td></tr>\n";
    out += "</table></div>\n";
}

// The result is made of fixed words and numbers only, so the caller adds it without html(). No
// flags give a dash.
std::string flags_cell(const node_queue& q) {
    std::string out;
    for (const node_flag& f : q.flags) {
        if (!out.empty()) out += ", ";
        // Any kind other than 'b' is shown as a call flag.
        out += f.kind == 'b' ? "busy" : "call";
        // The process number appears only if the flag has an owner. A busy flag whose owner 412 no
        // longer runs reads "busy (pid 412, gone)".
        if (f.owner) out += " (pid " + std::to_string(*f.owner) + (f.owner_running ? ")" : ", gone)");
    }
    return out.empty() ? "-" : out;
}

void queue_section(std::string& out, const status_snapshot& s) {
    out += "<h2>Outbound (" + std::to_string(s.queue.size()) + " nodes)</h2>\n";
    if (s.queue.empty()) {
        out += "<p>Nothing waits for any node.</p>\n";
        return;
    }
    out += "<div class=\"scroll\"><table id=\"queue\"><tr><th>Node</th><th>Flavour</th><th>Files</th>"
           "<th>Bytes</th><th>Oldest</th><th>Held until</th><th>Tries</th><th>Last call</th><th>Flags</th></tr>\n";
    for (const node_queue& q : s.queue) {
        // A zero character means no flavour and shows as a dash, so the column has two characters,
        // mail first: 'f' for mail and none for files reads "f-".
        auto flavour = [](char f) { return f ? std::string(1, f) : std::string("-"); };
        // A hold whose time has passed counts as none, so the column shows a dash again.
        const bool held = q.hold_until && *q.hold_until > s.now;
        // INT32_MAX as the hold time stands for a hold without an end, and is put in words instead
        // of as a date. The tries are optional: without a record both the counters and the last
        // message show a dash.
        out += "<tr class=\"queued\"><td>" + html(format_ftn_address(q.address)) +
               (q.configured ? "" : " <small>(no node line)</small>") + "</td><td>" +
               html(flavour(q.mail_flavour) + flavour(q.files_flavour)) + "</td><td>" +
               std::to_string(q.file_count) + "</td><td>" + human_size(q.bytes) + "</td><td>" +
               (q.oldest ? human_span(s.now - q.oldest) : "-") + "</td><td>" +
               (held ? (*q.hold_until == INT32_MAX ? std::string("released by hand") : human_time(*q.hold_until)) : "-") +
               "</td><td>" +
               (q.tries ? std::to_string(q.tries->counters.failed) + " failed, " +
                              std::to_string(q.tries->counters.good) + " good"
                        : "-") +
               "</td><td>" + (q.tries ? html(q.tries->message) : "-") + "</td><td>" + flags_cell(q) +
               "</td></tr>\n";
    }
    out += "</table></div>\n";
}

// SVG's y grows downwards and marks the top edge, so callers pass the baseline minus the height.
// The class goes in unescaped and must be a short fixed name, as the buffer holds 160 bytes.
void svg_rect(std::string& out, const char* cls, double x, double y, double w, double h) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "<rect class=\"%s\" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\"/>",
                  cls, x, y, w, h);
    out += buf;
}

// A bar chart of bytes in and out per bucket, with sessions and failures as marks
// along the bottom; each bar's title tells its figures.
template <typename Buckets>
std::string traffic_chart(const Buckets& buckets, const char* title, const char* unit_name,
                          int units_back_of_last) {
    // Starting at 1 keeps the divisions below from dividing by zero when nothing was moved.
    uint64_t top = 1;
    uint64_t top_sessions = 1;
    for (const traffic_bucket& b : buckets) {
        // In and out share one scale, so their bars can be compared. With a top of 400 bytes, a
        // bucket of 100 is drawn 25 units high.
        top = std::max({top, b.bytes_in, b.bytes_out});
        top_sessions = std::max(top_sessions, b.sessions);
    }
    const int n = static_cast<int>(buckets.size());
    // The buckets split the width of 300 evenly: 24 hours get 12.5 units each, 30 days get 10.
    const double w = 300.0 / n;
    char buf[256];
    // The title goes into the text and an attribute without html(), so it has to be fixed text
    // free of markup.
    std::string out = "<figure><figcaption>" + std::string(title) + " (top " + human_size(top) +
                      ")</figcaption><svg viewBox=\"0 0 300 120\" role=\"img\" aria-label=\"" + title +
                      "\" class=\"chart\">";
    out += "<line x1=\"0\" y1=\"100\" x2=\"300\" y2=\"100\" class=\"axis\"/>";
    for (int i = 0; i < n; ++i) {
        const traffic_bucket& b = buckets[static_cast<std::size_t>(i)];
        const double hin = 100.0 * static_cast<double>(b.bytes_in) / static_cast<double>(top);
        const double hout = 100.0 * static_cast<double>(b.bytes_out) / static_cast<double>(top);
        // Buckets run from the oldest on the left to the newest on the right. With 24 buckets and
        // an offset of 0, the first is titled "23 h ago" and the last "0 h ago".
        std::snprintf(buf, sizeof buf, "<g><title>%d %s ago: in %s, out %s, %" PRIu64 " sessions, %" PRIu64 " failed</title>",
                      n - 1 - i + units_back_of_last, unit_name, human_size(b.bytes_in).c_str(),
                      human_size(b.bytes_out).c_str(), b.sessions, b.failures);
        out += buf;
        // The in bar fills the left half of the bucket and the out bar the right half, both
        // standing on the axis at y 100.
        svg_rect(out, "in", i * w, 100 - hin, w / 2, hin);
        svg_rect(out, "out", i * w + w / 2, 100 - hout, w / 2, hout);
        // The marks lie below the axis: at most 15 units high and ending at 118, they reach up to
        // 103. Failures use the scale of the sessions, so with a top of 10 sessions, 4 sessions
        // and 1 failure are 6 and 1.5 units high.
        const double hs = 15.0 * static_cast<double>(b.sessions) / static_cast<double>(top_sessions);
        const double hf = 15.0 * static_cast<double>(b.failures) / static_cast<double>(top_sessions);
        svg_rect(out, "sessions", i * w, 118 - hs, w * 0.8, hs);
        // Drawn after the sessions mark at the same place, because SVG paints later shapes on top;
        // in the other order the failures would be hidden.
        if (b.failures) svg_rect(out, "failed", i * w, 118 - hf, w * 0.8, hf);
        out += "</g>";
    }
    out += "</svg></figure>\n";
    return out;
}

// A small chart of one node's bytes per day.
std::string node_sparkline(const node_traffic& n) {
    // The scale is the node's own busiest day, in and out together, so heights compare days of one
    // node but not one node with another.
    uint64_t top = 1;
    for (const traffic_bucket& b : n.days) top = std::max(top, b.bytes_in + b.bytes_out);
    std::string out = "<svg viewBox=\"0 0 60 12\" class=\"spark\" role=\"img\" aria-label=\"30 days\">";
    for (std::size_t i = 0; i < n.days.size(); ++i) {
        const traffic_bucket& b = n.days[i];
        const double h = 12.0 * static_cast<double>(b.bytes_in + b.bytes_out) / static_cast<double>(top);
        // A step of 2 and a width of 1.6 leave a small gap, and 30 days fill the view of 60: the
        // last bar starts at 58. A day with any failure has its whole bar in the failure colour.
        svg_rect(out, b.failures ? "failed" : "in", static_cast<double>(i * 2), 12 - h, 1.6, h);
    }
    return out + "</svg>";
}

void traffic_section(std::string& out, const status_snapshot& s) {
    const traffic_history& t = s.traffic;
    out += "<h2>Traffic</h2>\n<p class=\"legend\"><span class=\"key in\"></span> in "
           "<span class=\"key out\"></span> out <span class=\"key sessions\"></span> sessions";
    // Without the binary log failures are unknown, not zero, so the legend has no key for them and
    // the table's column shows a dash.
    out += t.from_binlog ? " <span class=\"key failed\"></span> failed</p>\n"
                         : " (failures are recorded by the binary log only)</p>\n";
    out += "<div class=\"charts\">";
    // The charts come before the test for nodes, so they are drawn even when the table below is
    // replaced by a sentence.
    out += traffic_chart(t.hours, "Last 24 hours, per hour", "h", 0);
    out += traffic_chart(t.days, "Last 30 days, per day", "d", 0);
    out += "</div>\n";
    if (t.nodes.empty()) {
        out += "<p>No session in the history files of the last 30 days.</p>\n";
        return;
    }
    out += "<div class=\"scroll\"><table id=\"traffic\"><tr><th>Node</th><th>24 h in/out</th><th>Sessions</th>"
           "<th>30 days in/out</th><th>Sessions</th><th>Failed</th><th>Last good</th><th>30 days</th></tr>\n";
    // A zero last_good means that no good session is known and shows as a dash.
    for (const node_traffic& n : t.nodes)
        out += "<tr><td>" + html(n.node) + "</td><td>" + human_size(n.last_day.bytes_in) + " / " +
               human_size(n.last_day.bytes_out) + "</td><td>" + std::to_string(n.last_day.sessions) + "</td><td>" +
               human_size(n.last_month.bytes_in) + " / " + human_size(n.last_month.bytes_out) + "</td><td>" +
               std::to_string(n.last_month.sessions) + "</td><td>" +
               (t.from_binlog ? std::to_string(n.last_month.failures) : std::string("-")) + "</td><td>" +
               (n.last_good ? human_time(n.last_good) : std::string("-")) + "</td><td>" + node_sparkline(n) +
               "</td></tr>\n";
    out += "</table></div>\n";
}

void refused_section(std::string& out, const status_snapshot& s) {
    out += "<h2>Refused</h2>\n<table id=\"refused\">";
    // The row heading is not escaped, so only fixed text may be passed.
    auto row = [&](const char* what, uint64_t n) {
        out += "<tr><th>" + std::string(what) + "</th><td>" + std::to_string(n) + "</td></tr>";
    };
    row("Connections refused: no room", s.admission.refused_no_room);
    row("Connections refused: failed logins from the address", s.admission.refused_penalty);
    row("Sessions ended by the login deadline", s.admission.login_deadline);
    row("Waiting sessions ended to make room", s.admission.evicted);
    row("Failed logins", s.admission.failed_logins);
    // One sum over the three reasons; the metrics give them separately.
    row("Status requests refused", s.refused_requests.method + s.refused_requests.path + s.refused_requests.token);
    out += "</table>\n";
}

// The classes in, out, sessions and failed set both fill and background because they colour the
// chart's shapes as well as the legend's boxes. Renaming one means changing the svg_rect() calls
// and the legend too.
constexpr const char* style =
    "body{font-family:sans-serif;margin:0.5em;max-width:80em;color:#222;background:#fff}"
    "h1{font-size:1.3em}h2{font-size:1.1em;margin-top:1.2em}"
    "table{border-collapse:collapse;font-size:0.9em}th,td{border:1px solid #ccc;padding:0.2em 0.4em;"
    "text-align:left;vertical-align:top}.scroll{overflow-x:auto}"
    ".charts{display:flex;flex-wrap:wrap;gap:1em}figure{margin:0;flex:1 1 18em;max-width:36em}"
    "svg.chart{width:100%;height:auto;background:#fafafa}svg.spark{width:6em;height:1.2em}"
    ".in{fill:#2b7bb9;background:#2b7bb9}.out{fill:#e08a1e;background:#e08a1e}"
    ".sessions{fill:#777;background:#777}.failed{fill:#c22;background:#c22}.axis{stroke:#999;stroke-width:0.5}"
    ".key{display:inline-block;width:0.8em;height:0.8em}small{color:#555}";

}  // namespace

std::string render_page(const status_snapshot& s) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta http-equiv=\"refresh\" content=\"10\">\n<title>vornd status</title>\n<style>";
    // Added as it is: escaping would break the style sheet, whose text is fixed.
    out += style;
    out += "</style>\n</head>\n<body>\n<h1>vornd " + html(s.version) + "</h1>\n<p>Up " +
           human_span(s.now - s.started) + " (since " + human_time(s.started) + "), configuration " +
           html(s.config_path) + ". Page of " + human_time(s.now) + ", reloads every 10 s.</p>\n";
    sessions_section(out, s);
    queue_section(out, s);
    traffic_section(out, s);
    refused_section(out, s);
    out += "</body>\n</html>\n";
    return out;
}

}  // namespace vornd
