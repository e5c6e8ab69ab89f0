// SPDX-License-Identifier: GPL-2.0-or-later
// Reading the history files back for people and scripts: the binary log and the
// session histories of answered sessions and of calls, one entry per record, printed
// as lines, a summary per node, CSV or JSON. A file whose last record is cut short (a
// crash mid-write, a copy in progress) yields its whole records; the cut bytes are
// counted, never read as a record. Texts a peer chose (its domain, system name,
// location) are printed with control characters replaced, so they cannot move the
// cursor of a terminal or add lines or fields.
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace vornd {

enum class history_kind { binlog, answered, called };

// What the record tells of a session's outcome: the session histories keep none.
enum class history_outcome { ok, failed, unknown };

struct history_entry {
    history_kind source = history_kind::binlog;
    std::string address;       // zone:net/node[.point][@domain]; empty: none presented
    int64_t start = 0;         // local time as stored
    int64_t duration = 0;      // seconds
    char direction = '?';      // 'i' answered, 'o' called, '?' not recorded
    uint64_t bytes_received = 0, bytes_sent = 0;
    int files_received = -1, files_sent = -1;  // -1: not recorded
    history_outcome outcome = history_outcome::unknown;
    std::string system_name, location;         // session histories only
};

struct history_file {
    std::vector<history_entry> entries;
    std::size_t torn_bytes = 0;  // bytes of a last record cut short, not read
};

// The kind a file name suggests: "bin" before "out" before "in" in its last component,
// ignoring case; none when it names none of them.
std::optional<history_kind> history_kind_from_name(const std::string& path);

// Reads every whole record of `path` as `kind`. False, with `error` set to the system's
// text, when the file cannot be read, or to a text naming the kind whose records fit
// when its size is not a whole number of records of `kind` but is one of the other
// kind's (a binary log read as a session history, or the other way round).
bool read_history_file(const std::string& path, history_kind kind, history_file& out,
                       std::string& error);
// The other kind whose records a file of `size` bytes holds whole when records of
// `kind` do not fit; none when `kind` fits or neither does (a last record cut short).
std::optional<history_kind> history_kind_that_fits(std::size_t size, history_kind kind);

// Sorts the entries by their start, keeping the order of those that started together.
void sort_history_by_time(std::vector<history_entry>& entries);

// Parses records held in memory, as read_history_file does with a file's bytes.
history_file parse_history_bytes(const unsigned char* bytes, std::size_t size, history_kind kind);

// One line per session: time, direction, address, duration, bytes and files received
// and sent, outcome.
void print_history_lines(std::FILE* out, const std::vector<history_entry>& entries);
// One line per node: sessions, failures, bytes received and sent, last good contact.
void print_history_summary(std::FILE* out, const std::vector<history_entry>& entries);
void print_history_csv(std::FILE* out, const std::vector<history_entry>& entries);
void print_history_json(std::FILE* out, const std::vector<history_entry>& entries);

// "YYYY-MM-DD HH:MM:SS" of a stored local time.
std::string history_time_text(int64_t local_seconds);

}  // namespace vornd
