// SPDX-License-Identifier: GPL-2.0-or-later
#include "events/history.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/clock.h"
#include "host/files.h"
#include "config/config_set.h"
#include "log/log.h"
#include "runtime/threads.h"

namespace vornd {

namespace {

// Builds the two history records from a session summary and appends their encoded bytes to the
// configured files. The make functions take the end time as a parameter, while the write functions
// read the clock, skip what is not configured and log a file that cannot be opened. Both paths
// share append_record, which holds one lock across open and write. Times are shifted to local time
// before they are stored, so an offset of 120 minutes adds 7200 seconds.
uint32_t local_seconds(std::time_t when, std::optional<long> tzoff)
{
    return uint32_t(int64_t(when) + int64_t(utc_offset_minutes(when, tzoff)) * 60);
}

// The address a record names: the called node for a call, else the first address the
// remote presented; null when there is none.
const ftn_address* record_address(const session_summary& s)
{
    // The pointer leads into the summary and is valid no longer than it.
    if (s.outgoing) return &s.called_address;
    return s.presented.empty() ? nullptr : &s.presented.front();
}

// Serves both record types, which have the same four number fields. Each part keeps its low 16
// bits, so -1 is stored as 65535.
template <typename Record>
void set_address(Record& r, const ftn_address& a)
{
    r.zone = uint16_t(a.zone);
    r.net = uint16_t(a.net);
    r.node = uint16_t(a.node);
    r.point = uint16_t(a.point);
}

// Appends `bytes` to `path` under the history-log lock; false when it cannot be
// opened. The lock is let go before the caller logs the failure.
bool append_record(const std::string& path, const unsigned char* bytes, std::size_t size)
{
    // Taken before the open and held until the function returns, so that records from sessions in
    // other threads cannot mix.
    lock_hold history(history_log_lock);
    unique_fd fd = open_file(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (!fd) return false;
    // One write: the record lands whole at the file's end. Short writes are not retried.
    [[maybe_unused]] ssize_t written = ::write(fd.get(), bytes, size);
    return true;
}

}  // namespace

binlog_record make_binlog_record(bool failed, const session_summary& s, std::time_t now,
                                 std::optional<long> tzoff)
{
    binlog_record r;
    // Without an address the four numbers stay zero, which the report shows as no address.
    if (const ftn_address* a = record_address(s)) set_address(r, *a);
    r.start = local_seconds(s.session_start, tzoff);
    r.duration = uint32_t(int64_t(now) - int64_t(s.session_start));
    r.bytes_received = uint32_t(s.bytes_received);
    r.bytes_sent = uint32_t(s.bytes_sent);
    // The counts have one byte each: 300 files are stored as 44.
    r.files_received = uint8_t(s.files_received);
    r.files_sent = uint8_t(s.files_sent);
    if (s.outgoing) r.flags = history_called;
    else if (!s.presented.empty()) r.flags = history_answered;
    // The failed value covers both lower bits, so 1, 2 and 0 all become 3 and the direction of a
    // failed session is not kept.
    if (failed) r.flags |= history_failed;
    return r;
}

session_history_record make_session_history_record(const session_summary& s, std::time_t now,
                                                   std::optional<long> tzoff)
{
    session_history_record r;
    // front() needs at least one presented address; write_fd_history checks this before it calls.
    // Unlike the binary log, a call is also recorded under the presented address, not the called
    // one.
    const ftn_address& first = s.presented.front();
    set_address(r, first);
    r.domain = first.domain;
    r.start = local_seconds(s.session_start, tzoff);
    r.end = local_seconds(now, tzoff);
    r.system_name = s.remote_sysname;
    r.location = s.remote_location;
    r.bytes_received = uint32_t(s.bytes_received);
    r.bytes_sent = uint32_t(s.bytes_sent);
    return r;
}

void write_binlog(bool failed, const session_summary& s, const std::string& path,
                  std::optional<long> tzoff)
{
    if (path.empty()) return;
    binlog_bytes bytes = encode_binlog(make_binlog_record(failed, s, current_time(), tzoff));
    if (!append_record(path, bytes.data(), bytes.size()))
        write_log(1, "unable to open binary log file `%s'", path.c_str());
}

void write_fd_history(const session_summary& s, const std::string& in_path,
                      const std::string& out_path, std::optional<long> tzoff)
{
    // This test must come before the record is made.
    if (s.presented.empty()) return;
    const std::string& path = s.outgoing ? out_path : in_path;
    if (path.empty()) return;
    session_history_bytes bytes =
        encode_session_history(make_session_history_record(s, current_time(), tzoff));
    if (!append_record(path, bytes.data(), bytes.size()))
        write_log(1, "failed to write to %s", path.c_str());
}

void write_history(bool failed, const session_summary& s, const config_set& cfg)
{
    // The two writes are independent: a failure of the first does not stop the second.
    write_binlog(failed, s, cfg.binlog, cfg.tzoff);
    write_fd_history(s, cfg.fdinhist, cfg.fdouthist, cfg.tzoff);
}

}  // namespace vornd
