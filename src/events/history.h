// SPDX-License-Identifier: GPL-2.0-or-later
// The history files of finished sessions: one binary log record (`binlog`) and one
// session history record (`fdinhist` for a session the remote started, `fdouthist`
// for a call), appended once at the end of the session, before its "done" line.
// Records of sessions ending at once in other threads never interleave: every file is
// written under the history-log lock. A file that cannot be opened loses the record,
// with a line in the log; the session goes on. Start-up installs write_history into
// the session's hooks (protocol/session_hooks.h); the session calls it from its own
// thread once, before its summary line.
#pragma once
#include <ctime>
#include <optional>
#include <string>

#include "events/history_record.h"
#include "protocol/session_summary.h"

namespace vornd {

struct config_set;

// The binary log record of `s`, ended at `now`; `tzoff` (seconds) as configured.
binlog_record make_binlog_record(bool failed, const session_summary& s, std::time_t now,
                                 std::optional<long> tzoff);
// The session history record of `s`; the remote must have presented an address.
session_history_record make_session_history_record(const session_summary& s, std::time_t now,
                                                   std::optional<long> tzoff);

// Appends the binary log record; nothing when `path` is empty.
void write_binlog(bool failed, const session_summary& s, const std::string& path,
                  std::optional<long> tzoff);
// Appends the session history record to `out_path` for a call, `in_path` otherwise;
// nothing when the remote presented no address or the chosen path is empty.
void write_fd_history(const session_summary& s, const std::string& in_path,
                      const std::string& out_path, std::optional<long> tzoff);
// Both, with the paths and `tzoff` of `cfg`.
void write_history(bool failed, const session_summary& s, const config_set& cfg);

}  // namespace vornd
