// SPDX-License-Identifier: GPL-2.0-or-later
// The live figures of the running daemon for the status listener: one slot per running
// session (direction, remote address, node, options, the file in transfer each way with
// its bytes done) and the process's totals since start-up (sessions running and ended by
// direction and result, bytes and files by direction, a histogram of session durations).
//
// Threads: a session's calls come from its own thread and touch only its own slot (held
// in a thread-local) and the totals, with relaxed atomics; the bytes of a file in
// transfer are one relaxed store per block, with no lock. The slot's texts (node, remote
// address, file names) change only when a session starts, logs in or starts a file:
// they sit behind the slot's own mutex, which only a reader also takes. A reader (the
// status thread) takes a snapshot: each figure is exact, the whole is not one instant.
// Nothing is computed until someone asks. When every slot is taken a session is still
// counted in the totals, it only has no row.
#pragma once
#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace vornd {

enum class live_direction : int { in = 0, out = 1 };

// Options in force in a session.
enum live_option : unsigned {
    live_crypt = 1, live_tls = 2, live_gz = 4, live_bz2 = 8, live_nr = 16, live_nd = 32,
};

// The calling thread's session begins (remote: its numeric address); `start` in
// seconds since 1970.
void live_session_begin(live_direction direction, std::string_view remote, std::time_t start);
// The node the session is with, once known (a call: from the start; an answered
// session: after the login).
void live_session_node(std::string_view node);
// Replaces the options shown.
void live_session_options(unsigned options);
// A file starts in one direction: its name, its size and where it starts (a resumed file).
void live_file_begin(live_direction direction, std::string_view name, uint64_t size, uint64_t offset);
// Bytes of the file in transfer done so far (its offset).
void live_file_progress(live_direction direction, uint64_t done);
// A file is through in one direction (sent and confirmed, or received whole).
void live_file_done(live_direction direction, uint64_t bytes);
// The calling thread's session ends; its slot is free again.
void live_session_end(bool ok);

struct live_file_view {
    std::string name;      // empty: none in transfer
    uint64_t size = 0;
    uint64_t done = 0;
    uint64_t offset = 0;   // where it started
    std::time_t started = 0;
};

struct live_session_view {
    live_direction direction = live_direction::in;
    std::string remote, node;
    std::time_t started = 0;
    unsigned options = 0;
    uint64_t bytes_in = 0, bytes_out = 0;   // of files through, this session
    uint64_t files_in = 0, files_out = 0;
    live_file_view receiving, sending;
};

// Upper bounds (seconds) of the session duration histogram's buckets; +Inf follows.
inline constexpr std::array<double, 8> live_duration_bounds = {1, 5, 15, 60, 300, 900, 3600, 14400};

struct live_totals {
    std::time_t started = 0;                // process start-up
    uint64_t running[2] = {0, 0};           // by direction
    uint64_t ended_ok[2] = {0, 0}, ended_failed[2] = {0, 0};
    uint64_t bytes[2] = {0, 0}, files[2] = {0, 0};
    std::array<uint64_t, live_duration_bounds.size() + 1> duration_buckets{};  // not cumulative
    double duration_sum = 0;                // seconds
};

// The running sessions, oldest slot first.
std::vector<live_session_view> live_sessions_snapshot();
live_totals live_totals_snapshot();

}  // namespace vornd
