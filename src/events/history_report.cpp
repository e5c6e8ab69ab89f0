// SPDX-License-Identifier: GPL-2.0-or-later
#include "events/history_report.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>

#include "common/json_text.h"
#include "events/history_record.h"

namespace vornd {

namespace {

// Reads history files back into one common entry type and prints the entries as lines, a summary
// per node, CSV or JSON. The kind of file selects the record size and decoder, and an entry_of
// overload then turns each record into a history_entry, so the printers need not know the source.
// What a record does not hold is shown as "-" or null. Addresses are built here as zone:net/node,
// with a point or domain added when present, and all zeros give an empty text.
std::string address_text(int zone, int net, int node, int point, const std::string& domain)
{
    if (zone == 0 && net == 0 && node == 0 && point == 0) return "";
    std::string s = std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node);
    if (point) s.append(1, '.').append(std::to_string(point));
    if (!domain.empty()) s.append(1, '@').append(domain);
    return s;
}

// Printable ASCII as it is; every other byte becomes '?'.
std::string printable(const std::string& s)
{
    std::string out = s;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    return out;
}

history_entry entry_of(const binlog_record& r)
{
    history_entry e;
    e.source = history_kind::binlog;
    e.address = address_text(r.zone, r.net, r.node, r.point, "");
    e.start = r.start;
    e.duration = r.duration;
    e.bytes_received = r.bytes_received;
    e.bytes_sent = r.bytes_sent;
    e.files_received = r.files_received;
    e.files_sent = r.files_sent;
    // Both bits must be set: a good call has 1 and a good answered session has 2, and each shares
    // a bit with the failed value 3.
    bool failed = (r.flags & history_failed) == history_failed;
    e.outcome = failed ? history_outcome::failed : history_outcome::ok;
    // A failed record reads 3 whichever side called, so its direction is left unset.
    if (!failed) e.direction = (r.flags & history_called) ? 'o' : 'i';
    return e;
}

// The record has no file counts and no outcome, so those stay at the entry's defaults.
history_entry entry_of(const session_history_record& r, history_kind kind)
{
    history_entry e;
    e.source = kind;
    e.address = address_text(r.zone, r.net, r.node, r.point, printable(r.domain));
    e.start = r.start;
    // Subtracted as signed 64-bit values, so an end before the start gives a negative duration and
    // not a huge one.
    e.duration = int64_t(r.end) - int64_t(r.start);
    e.direction = kind == history_kind::called ? 'o' : 'i';
    e.bytes_received = r.bytes_received;
    e.bytes_sent = r.bytes_sent;
    e.system_name = r.system_name;
    e.location = r.location;
    return e;
}

const char* direction_text(char d) { return d == 'i' ? "in" : d == 'o' ? "out" : "-"; }

const char* outcome_text(history_outcome o)
{
    return o == history_outcome::ok ? "ok" : o == history_outcome::failed ? "failed" : "-";
}

// A negative count means that it is not known, which differs from a known 0.
std::string count_text(int n) { return n < 0 ? "-" : std::to_string(n); }

std::string csv_field(const std::string& s)
{
    // Line breaks have become '?' by now, so commas and quotes are what is left to quote for. The
    // text a"b comes out as "a""b".
    std::string p = printable(s);
    if (p.find_first_of(",\"") == std::string::npos) return p;
    std::string out = "\"";
    for (char c : p) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string json_count(int n) { return n < 0 ? "null" : std::to_string(n); }

}  // namespace

// Guesses the kind from the last part of the path, so a directory called "bin" has no effect.
std::optional<history_kind> history_kind_from_name(const std::string& path)
{
    std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    // "bin" must be tried before "in", which it contains. A name with both "out" and "in" counts
    // as called.
    if (name.find("bin") != std::string::npos) return history_kind::binlog;
    if (name.find("out") != std::string::npos) return history_kind::called;
    if (name.find("in") != std::string::npos) return history_kind::answered;
    return std::nullopt;
}

history_file parse_history_bytes(const unsigned char* bytes, std::size_t size, history_kind kind)
{
    std::size_t record = kind == history_kind::binlog ? binlog_record_size
                                                      : session_history_record_size;
    history_file out;
    // Integer division drops an incomplete last record: 60 bytes of binary log give 2 entries and
    // 4 torn bytes.
    std::size_t whole = size / record;
    out.entries.reserve(whole);
    for (std::size_t i = 0; i < whole; ++i) {
        const unsigned char* p = bytes + i * record;
        if (kind == history_kind::binlog) out.entries.push_back(entry_of(decode_binlog(p)));
        else out.entries.push_back(entry_of(decode_session_history(p), kind));
    }
    out.torn_bytes = size - whole * record;
    return out;
}

// On failure `error` holds the reason and `out` is left as it was.
bool read_history_file(const std::string& path, history_kind kind, history_file& out,
                       std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return false;
    }
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = std::strerror(errno);
        return false;
    }
    // Checked before parsing, since the wrong record size would still decode into plausible but
    // meaningless entries.
    if (auto fits = history_kind_that_fits(bytes.size(), kind)) {
        // The kind that fits is the opposite of the one asked for, so the first half of the
        // message names the other record type.
        const bool binlog = *fits == history_kind::binlog;
        error = std::to_string(bytes.size()) + " bytes are no whole number of " +
                (binlog ? "session history records (116 bytes each)" : "binary log records (28 bytes each)") +
                ": it looks like " + (binlog ? "a binary log, read it with --binlog"
                                             : "a session history, read it with --in or --out");
        return false;
    }
    out = parse_history_bytes(bytes.data(), bytes.size(), kind);
    return true;
}

// Gives the other kind when the size suits it and not the requested one. Asked for a binary log,
// 116 bytes leave 4 over 28 but none over 116, so the answer is a session history.
std::optional<history_kind> history_kind_that_fits(std::size_t size, history_kind kind)
{
    const bool binlog = kind == history_kind::binlog;
    const std::size_t own = binlog ? binlog_record_size : session_history_record_size;
    const std::size_t other = binlog ? session_history_record_size : binlog_record_size;
    // An empty file, or one that suits both sizes such as 812 bytes (29 * 28 and 7 * 116), is read
    // as asked. A size that suits neither also passes, and the parser reports the rest as torn.
    if (size % own == 0 || size % other != 0) return std::nullopt;
    // Size cannot tell the two session histories apart, so answered stands for both here.
    return binlog ? history_kind::answered : history_kind::binlog;
}

// The sort is stable, so entries that start in the same second keep the order they were given in.
void sort_history_by_time(std::vector<history_entry>& entries)
{
    std::stable_sort(entries.begin(), entries.end(),
                     [](const history_entry& a, const history_entry& b) { return a.start < b.start; });
}

std::string history_time_text(int64_t local_seconds)
{
    std::time_t t = std::time_t(local_seconds);
    std::tm tm{};
    // The stored seconds are already local time. gmtime_r formats them without a second shift, so
    // the report does not depend on the time zone of the machine that runs it.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

void print_history_lines(std::FILE* out, const std::vector<history_entry>& entries)
{
    for (const history_entry& e : entries) {
        // The strings behind these c_str() calls are temporaries that live until the end of the
        // full expression, so the pointers hold for the whole call.
        std::fprintf(out, "%s %-3s %-24s %6" PRId64 "s in %" PRIu64 " bytes/%s files, out %" PRIu64
                     " bytes/%s files, %s\n",
                     history_time_text(e.start).c_str(), direction_text(e.direction),
                     e.address.empty() ? "-" : e.address.c_str(), e.duration, e.bytes_received,
                     count_text(e.files_received).c_str(), e.bytes_sent,
                     count_text(e.files_sent).c_str(), outcome_text(e.outcome));
    }
}

void print_history_summary(std::FILE* out, const std::vector<history_entry>& entries)
{
    struct node_summary {
        int sessions = 0;
        int failures = 0;
        bool outcome_known = false;
        uint64_t bytes_received = 0, bytes_sent = 0;
        std::optional<int64_t> last_good;
    };
    // Keyed by the address text, so rows come in text order, with "2:10/1" before "2:5/1". An
    // address with a domain and the same one without it are two rows.
    std::map<std::string, node_summary> nodes;
    for (const history_entry& e : entries) {
        node_summary& n = nodes[e.address.empty() ? "-" : e.address];
        ++n.sessions;
        n.bytes_received += e.bytes_received;
        n.bytes_sent += e.bytes_sent;
        // Sessions and bytes are already counted. An entry of unknown outcome adds neither a
        // failure nor a good contact.
        if (e.outcome == history_outcome::unknown) continue;
        n.outcome_known = true;
        // Keeps the latest start among the good sessions, so the entries need not be sorted.
        if (e.outcome == history_outcome::failed) ++n.failures;
        else if (!n.last_good || e.start > *n.last_good) n.last_good = e.start;
    }
    std::fprintf(out, "%-24s %8s %8s %14s %14s  %s\n", "node", "sessions", "failures",
                 "bytes in", "bytes out", "last good contact");
    for (const auto& [address, n] : nodes) {
        // "-" for failures means that no entry of this node had a known outcome, while 0 means
        // that none of the known ones failed.
        std::fprintf(out, "%-24s %8d %8s %14" PRIu64 " %14" PRIu64 "  %s\n", address.c_str(),
                     n.sessions, n.outcome_known ? std::to_string(n.failures).c_str() : "-",
                     n.bytes_received, n.bytes_sent,
                     n.last_good ? history_time_text(*n.last_good).c_str() : "-");
    }
}

void print_history_csv(std::FILE* out, const std::vector<history_entry>& entries)
{
    std::fputs("time,direction,address,duration,bytes_received,bytes_sent,files_received,"
               "files_sent,outcome,system_name,location\n", out);
    // Time, direction, numbers and outcome cannot contain a comma or quote, so just the address
    // and the two texts go through csv_field.
    for (const history_entry& e : entries) {
        std::fprintf(out, "%s,%s,%s,%" PRId64 ",%" PRIu64 ",%" PRIu64 ",%s,%s,%s,%s,%s\n",
                     history_time_text(e.start).c_str(), direction_text(e.direction),
                     csv_field(e.address).c_str(), e.duration, e.bytes_received, e.bytes_sent,
                     count_text(e.files_received).c_str(), count_text(e.files_sent).c_str(),
                     outcome_text(e.outcome), csv_field(e.system_name).c_str(),
                     csv_field(e.location).c_str());
    }
}

void print_history_json(std::FILE* out, const std::vector<history_entry>& entries)
{
    std::fputs("[", out);
    // The separator is printed before each object and becomes a comma after the first, so no comma
    // follows the last one.
    const char* sep = "\n";
    for (const history_entry& e : entries) {
        // Unknown counts and a missing address become null, while direction and outcome keep "-".
        // The address and the two texts get their quotes from json_string, which is why their
        // places in the format have none.
        std::fprintf(out,
                     "%s  {\"time\": \"%s\", \"direction\": \"%s\", \"address\": %s, "
                     "\"duration\": %" PRId64 ", \"bytes_received\": %" PRIu64
                     ", \"bytes_sent\": %" PRIu64 ", \"files_received\": %s, \"files_sent\": %s, "
                     "\"outcome\": \"%s\", \"system_name\": %s, \"location\": %s}",
                     sep, history_time_text(e.start).c_str(), direction_text(e.direction),
                     e.address.empty() ? "null" : json_string(e.address).c_str(), e.duration,
                     e.bytes_received, e.bytes_sent, json_count(e.files_received).c_str(),
                     json_count(e.files_sent).c_str(), outcome_text(e.outcome),
                     json_string(e.system_name).c_str(), json_string(e.location).c_str());
        sep = ",\n";
    }
    // With no entries the bracket closes on the same line and gives "[]".
    std::fputs(entries.empty() ? "]\n" : "\n]\n", out);
}

}  // namespace vornd
