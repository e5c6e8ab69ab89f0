// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/status_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "common/clock.h"
#include "config/config_set.h"
#include "events/history_record.h"
#include "events/history_report.h"
#include "host/files.h"

namespace vornd {

namespace {

constexpr std::time_t hour = 3600, day = 86400;
constexpr std::time_t month = 30 * day;

// Adds the records of `path` whose stored start is not older than `oldest_local`, read
// back from the end in blocks of whole records. True when an older record was met (the
// window starts in this file).
bool read_recent(const std::string& path, history_kind kind, int64_t oldest_local,
                 std::vector<history_entry>& out) {
    unique_fd fd = open_file(path, O_RDONLY);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return false;
    const std::size_t record = kind == history_kind::binlog ? binlog_record_size
                                                            : session_history_record_size;
    const uint64_t records = static_cast<uint64_t>(st.st_size) / record;
    constexpr uint64_t block_records = 512;
    std::vector<unsigned char> buf(block_records * record);
    uint64_t end = records;
    bool older_seen = false;
    while (end > 0 && !older_seen) {
        const uint64_t first = end > block_records ? end - block_records : 0;
        const std::size_t bytes = static_cast<std::size_t>((end - first) * record);
        if (::pread(fd.get(), buf.data(), bytes, static_cast<off_t>(first * record)) !=
            static_cast<ssize_t>(bytes))
            break;
        history_file part = parse_history_bytes(buf.data(), bytes, kind);
        for (history_entry& e : part.entries) {
            if (e.start < oldest_local) {
                older_seen = true;
                continue;
            }
            out.push_back(std::move(e));
        }
        end = first;
    }
    return older_seen;
}

// The window's records of a history file and, when they reach back to its start, of
// the file logrotate rotated last (".1", kept uncompressed).
std::vector<history_entry> recent_records(const std::string& path, history_kind kind,
                                          int64_t oldest_local) {
    std::vector<history_entry> out;
    if (!read_recent(path, kind, oldest_local, out)) read_recent(path + ".1", kind, oldest_local, out);
    return out;
}

void add_to(traffic_bucket& b, const history_entry& e) {
    b.bytes_in += e.bytes_received;
    b.bytes_out += e.bytes_sent;
    ++b.sessions;
    if (e.outcome == history_outcome::failed) ++b.failures;
}

}  // namespace

traffic_history read_traffic(const config_set& cfg, std::time_t now) {
    traffic_history t;
    const int64_t offset = int64_t(utc_offset_minutes(now, cfg.tzoff)) * 60;
    // A day's margin for sessions that started before the window and records a little
    // out of order between two session threads.
    const int64_t oldest_local = int64_t(now) + offset - month - day;
    std::vector<history_entry> entries;
    if (!cfg.binlog.empty()) {
        t.from_binlog = true;
        entries = recent_records(cfg.binlog, history_kind::binlog, oldest_local);
    } else {
        for (const auto& [path, kind] : {std::pair{cfg.fdinhist, history_kind::answered},
                                         std::pair{cfg.fdouthist, history_kind::called}}) {
            if (path.empty()) continue;
            auto part = recent_records(path, kind, oldest_local);
            entries.insert(entries.end(), part.begin(), part.end());
        }
    }
    std::map<std::string, node_traffic> nodes;
    for (const history_entry& e : entries) {
        // Traffic counts when the session ended.
        const std::time_t end = static_cast<std::time_t>(e.start - offset + std::max<int64_t>(e.duration, 0));
        const std::time_t age = now - end;
        if (age < 0 || age >= month) continue;
        const std::size_t day_index = 29 - static_cast<std::size_t>(age / day);
        add_to(t.days[day_index], e);
        if (age < 24 * hour) add_to(t.hours[23 - static_cast<std::size_t>(age / hour)], e);
        if (e.address.empty()) continue;
        node_traffic& n = nodes[e.address];
        n.node = e.address;
        add_to(n.days[day_index], e);
        add_to(n.last_month, e);
        if (age < day) add_to(n.last_day, e);
        if (e.outcome != history_outcome::failed && end > n.last_good) n.last_good = end;
    }
    for (auto& [name, n] : nodes) t.nodes.push_back(std::move(n));
    return t;
}

}  // namespace vornd
