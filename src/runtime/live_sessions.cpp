// SPDX-License-Identifier: GPL-2.0-or-later
#include "runtime/live_sessions.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace vornd {

namespace {

// Publishes what running sessions are doing, through a fixed array of slots and a set of
// process-wide totals. live_session_begin claims a slot and keeps it in a thread_local pointer, so
// the later calls for that session must come from the same thread, up to live_session_end, which
// gives the slot back. Numbers are relaxed atomics and texts are guarded by the slot's mutex,
// which lets other threads take snapshots meanwhile. In the paired arrays index 0 is incoming and
// 1 outgoing.
constexpr auto relaxed = std::memory_order_relaxed;

// A text of a slot: cut to fit, always terminated.
template <std::size_t N>
void set_text(char (&field)[N], std::string_view text) {
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

struct file_slot {
    std::atomic<uint64_t> size{0}, done{0}, offset{0};
    std::atomic<std::time_t> started{0};
    char name[160] = "";  // under the slot's mutex
};

// direction says who opened the session, while bytes, files and file are indexed by the way the
// data flows, so a session of either direction can use both entries.
struct session_slot {
    std::atomic<bool> used{false};
    std::atomic<int> direction{0};
    std::atomic<std::time_t> started{0};
    std::atomic<unsigned> options{0};
    std::atomic<uint64_t> bytes[2] = {0, 0}, files[2] = {0, 0};
    file_slot file[2];
    std::mutex texts;
    char remote[64] = "";
    char node[72] = "";
};

// Enough for every session a daemon runs; a session past them only has no row. The
// pages of slots never used are never touched.
constexpr std::size_t slot_count = 4096;
session_slot slots[slot_count];
std::atomic<std::size_t> slots_in_use_below{0};  // no slot at or above it was ever used

const std::time_t process_start = std::time(nullptr);
std::atomic<uint64_t> running[2] = {0, 0};
std::atomic<uint64_t> ended_ok[2] = {0, 0}, ended_failed[2] = {0, 0};
std::atomic<uint64_t> total_bytes[2] = {0, 0}, total_files[2] = {0, 0};
// One bucket more than there are bounds, for durations above the last bound.
std::atomic<uint64_t> duration_buckets[live_duration_bounds.size() + 1] = {};
std::atomic<uint64_t> duration_sum_ms{0};

thread_local session_slot* own_slot = nullptr;
// Direction and start are kept outside the slot so that a session without one still enters the
// totals when it ends.
thread_local int own_direction = 0;
thread_local std::time_t own_start = 0;

int index_of(live_direction d) { return d == live_direction::out ? 1 : 0; }

session_slot* claim_slot() {
    for (std::size_t i = 0; i < slot_count; ++i) {
        bool free = false;
        // The plain load passes over taken slots cheaply; the exchange decides between threads
        // that both saw the slot free. A failed exchange overwrites its expected value, which is
        // why free is set anew on each round.
        if (slots[i].used.load(relaxed) || !slots[i].used.compare_exchange_strong(free, true))
            continue;
        std::size_t below = slots_in_use_below.load(relaxed);
        // Raises the mark to i + 1 and never lowers it. Claiming slot 5 lifts a mark of 3 to 6,
        // but leaves a 9 set by another thread alone, because a failed exchange reloads below.
        while (below < i + 1 && !slots_in_use_below.compare_exchange_weak(below, i + 1)) {
        }
        return &slots[i];
    }
    return nullptr;
}

void clear_file(file_slot& f) {
    f.size.store(0, relaxed);
    f.done.store(0, relaxed);
    f.offset.store(0, relaxed);
    f.started.store(0, relaxed);
    f.name[0] = '\0';
}

// The caller holds the slot's mutex, since the name is not atomic.
live_file_view view_of(const file_slot& f) {
    live_file_view v;
    v.name = f.name;
    v.size = f.size.load(relaxed);
    v.done = f.done.load(relaxed);
    v.offset = f.offset.load(relaxed);
    v.started = f.started.load(relaxed);
    return v;
}

}  // namespace

void live_session_begin(live_direction direction, std::string_view remote, std::time_t start) {
    own_direction = index_of(direction);
    own_start = start;
    // Counted before a slot is sought, so the running figure includes sessions that get no row.
    running[own_direction].fetch_add(1, relaxed);
    own_slot = claim_slot();
    if (!own_slot) return;
    // Snapshots can reach the slot from the moment it is claimed, so what the previous session
    // left is replaced with readers of the texts kept out.
    std::lock_guard hold(own_slot->texts);
    own_slot->direction.store(own_direction, relaxed);
    own_slot->started.store(start, relaxed);
    own_slot->options.store(0, relaxed);
    for (int d = 0; d < 2; ++d) {
        own_slot->bytes[d].store(0, relaxed);
        own_slot->files[d].store(0, relaxed);
        clear_file(own_slot->file[d]);
    }
    set_text(own_slot->remote, remote);
    own_slot->node[0] = '\0';
}

void live_session_node(std::string_view node) {
    if (!own_slot) return;
    std::lock_guard hold(own_slot->texts);
    set_text(own_slot->node, node);
}

void live_session_options(unsigned options) {
    if (own_slot) own_slot->options.store(options, relaxed);
}

void live_file_begin(live_direction direction, std::string_view name, uint64_t size, uint64_t offset) {
    if (!own_slot) return;
    file_slot& f = own_slot->file[index_of(direction)];
    std::lock_guard hold(own_slot->texts);
    set_text(f.name, name);
    f.size.store(size, relaxed);
    f.offset.store(offset, relaxed);
    // done is a position in the file, not an amount moved: resuming a 1000-byte file at 600 starts
    // at 600.
    f.done.store(offset, relaxed);
    f.started.store(std::time(nullptr), relaxed);
}

void live_file_progress(live_direction direction, uint64_t done) {
    // A single atomic store needs no mutex, which keeps frequent progress reports cheap.
    if (own_slot) own_slot->file[index_of(direction)].done.store(done, relaxed);
}

void live_file_done(live_direction direction, uint64_t bytes) {
    const int d = index_of(direction);
    // The process totals come before the slot check so that files of sessions without a row are
    // counted too.
    total_bytes[d].fetch_add(bytes, relaxed);
    total_files[d].fetch_add(1, relaxed);
    if (!own_slot) return;
    own_slot->bytes[d].fetch_add(bytes, relaxed);
    own_slot->files[d].fetch_add(1, relaxed);
    std::lock_guard hold(own_slot->texts);
    clear_file(own_slot->file[d]);
}

void live_session_end(bool ok) {
    (ok ? ended_ok : ended_failed)[own_direction].fetch_add(1, relaxed);
    running[own_direction].fetch_sub(1, relaxed);
    // The wall clock may be set back during a session; the floor of zero keeps a negative duration
    // out of the unsigned sum.
    const double seconds = static_cast<double>(std::max<std::time_t>(0, std::time(nullptr) - own_start));
    // Stops at the first bound not below the duration, so a duration equal to a bound falls into
    // that bound's bucket.
    std::size_t bucket = 0;
    while (bucket < live_duration_bounds.size() && seconds > live_duration_bounds[bucket]) ++bucket;
    duration_buckets[bucket].fetch_add(1, relaxed);
    duration_sum_ms.fetch_add(static_cast<uint64_t>(seconds * 1000), relaxed);
    if (!own_slot) return;
    {
        std::lock_guard hold(own_slot->texts);
        own_slot->remote[0] = own_slot->node[0] = '\0';
    }
    // Must be the last access to the slot, as another thread may claim it right after. Clearing
    // own_slot then turns further slot updates from this thread into no-ops until its next begin.
    own_slot->used.store(false, std::memory_order_release);
    own_slot = nullptr;
}

std::vector<live_session_view> live_sessions_snapshot() {
    std::vector<live_session_view> out;
    const std::size_t end = slots_in_use_below.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < end; ++i) {
        session_slot& s = slots[i];
        if (!s.used.load(std::memory_order_acquire)) continue;
        live_session_view v;
        {
            std::lock_guard hold(s.texts);
            // Skips a slot claimed for the first time whose session has not filled it in yet.
            if (s.remote[0] == '\0' && s.node[0] == '\0' && s.started.load(relaxed) == 0) continue;
            v.remote = s.remote;
            v.node = s.node;
            v.receiving = view_of(s.file[0]);
            v.sending = view_of(s.file[1]);
        }
        // The session's own numbers are read after the mutex is released, so they can be slightly
        // newer than the texts and file views.
        v.direction = s.direction.load(relaxed) == 1 ? live_direction::out : live_direction::in;
        v.started = s.started.load(relaxed);
        v.options = s.options.load(relaxed);
        v.bytes_in = s.bytes[0].load(relaxed);
        v.bytes_out = s.bytes[1].load(relaxed);
        v.files_in = s.files[0].load(relaxed);
        v.files_out = s.files[1].load(relaxed);
        out.push_back(std::move(v));
    }
    return out;
}

live_totals live_totals_snapshot() {
    live_totals t;
    t.started = process_start;
    for (int d = 0; d < 2; ++d) {
        // Each figure is loaded separately, so a session that ends meanwhile can show up as both
        // running and ended.
        t.running[d] = running[d].load(relaxed);
        t.ended_ok[d] = ended_ok[d].load(relaxed);
        t.ended_failed[d] = ended_failed[d].load(relaxed);
        t.bytes[d] = total_bytes[d].load(relaxed);
        t.files[d] = total_files[d].load(relaxed);
    }
    for (std::size_t b = 0; b < t.duration_buckets.size(); ++b)
        t.duration_buckets[b] = duration_buckets[b].load(relaxed);
    // The sum is kept in whole milliseconds to fit an integer atomic and becomes seconds only
    // here.
    t.duration_sum = static_cast<double>(duration_sum_ms.load(relaxed)) / 1000.0;
    return t;
}

}  // namespace vornd
