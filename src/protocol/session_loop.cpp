// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/session_loop.h"

#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "config/config_set.h"
#include "host/errors.h"
#include "log/log.h"
#include "net/transport.h"
#include "outbound/busy.h"
#include "outbound/scan.h"
#include "outbound/queue.h"
#include "runtime/shutdown.h"
#include "protocol/frames.h"
#include "protocol/session_state.h"
#include "protocol/session_hooks.h"
#include "protocol/confirm.h"
#include "protocol/login_admission.h"
#include "protocol/ratelimit.h"
#include "protocol/receiver.h"
#include "protocol/sender.h"

namespace vornd {

namespace {

// Data frames moved in one turn of the loop while they keep coming, up to about
// 256 KiB (8 frames of 32 KiB, 64 of 4 KiB): a wait on the socket for each would cost
// a call per frame, and small frames come by the thousand. Only the data of a file in
// transfer, without a rate limit, is taken so: a message may change what the session
// does next, and the loop's top looks at that first.
constexpr int frames_per_turn = 64;
// Files marked done in their flow files whose marks may wait for one sync together.
constexpr size_t max_marks_waiting = 64;
constexpr uint64_t bytes_per_turn = 256 * 1024;

// Whether a turn that has moved `moved` bytes in `frames` frames may take another.
bool turn_has_room(int frames, uint64_t moved)
{
    return frames < frames_per_turn && moved < bytes_per_turn;
}

// The file now moving has no rate to keep: the session's own rate or percentage (a
// listed node has 100 percent) only shapes the rate each file gets.
bool unlimited(const rate_limiter& l)
{
    return l.current_rate == 0;
}

// One frame's worth of input: a step, and for a header just read, at once the read of
// its block, which has usually arrived with it; then any empty frame whose header came
// with the end of this one. False when the session must end.
bool receive_frame(session_state& s, const config_set& cfg)
{
    const bool awaiting_header = s.expected_length == -1;
    if (receive_step(s, cfg) == 0) return false;
    if (awaiting_header && s.expected_length > 0 && s.bytes_read == 0 && receive_step(s, cfg) == 0)
        return false;
    while (input_frame_held(s))
        if (receive_step(s, cfg) == 0) return false;
    return true;
}

// Waits as transport_wait does; while the read-ahead stage runs, its descriptor
// stands for the socket's input and the socket is watched for output only.
int session_wait(session_state& s, bool want_read, bool want_write, int timeout_ms,
                 bool& readable, bool& writable)
{
    if (!s.read_ahead) return transport_wait(s.link, want_read, want_write, timeout_ms, readable, writable);
    readable = writable = false;
    pollfd p[2] = {{s.read_ahead->wake_fd(), static_cast<short>(want_read ? POLLIN : 0), 0},
                   {want_write ? s.link.fd : -1, POLLOUT, 0}};
    int rc = ::poll(p, 2, timeout_ms);
    if (rc > 0) {
        readable = want_read && p[0].revents != 0;
        writable = want_write && p[1].revents != 0;  // an error or hang-up counts too
    }
    return rc;
}

// Whether input comes within `ms`.
bool input_within(session_state& s, int ms)
{
    bool readable = false, writable = false;
    return session_wait(s, true, false, ms, readable, writable) > 0 && readable;
}

bool receive_frames(session_state& s, const config_set& cfg)
{
    const uint64_t start = s.recv_limit.bytes;
    for (int frame = 1;; ++frame) {
        const uint64_t before = s.recv_limit.bytes;
        if (!receive_frame(s, cfg)) return false;
        const bool more = turn_has_room(frame, s.recv_limit.bytes - start) &&
                          s.recv_limit.bytes != before && s.expected_length == -1 &&
                          !s.message_flag && s.in.file && unlimited(s.recv_limit) &&
                          !output_backlogged(s, cfg);
        if (!more) break;
    }
    // The marks of deleted files gate nothing: they wait while more confirmations are
    // there to read (a group of M_GOTs comes in one piece), up to a bound.
    const size_t marks = flow_marks_waiting(s);
    if (marks > 0 && (marks >= max_marks_waiting || !input_within(s, 0))) sync_flow_marks(s);
    return true;
}

// Output for a writable socket: a step, and what it just put in the output buffer goes
// out at once; while a file's data frames leave whole, a few more. 0: the session must
// end; 2: the socket would block; 1 otherwise.
int send_frames(session_state& s, const config_set& cfg)
{
    int rc = 1;
    const uint64_t start = s.send_limit.bytes;
    for (int frame = 1;; ++frame) {
        const bool output_empty = s.out_count == 0;
        rc = send_step(s, cfg);
        if (rc == 1 && output_empty && s.out_count != 0) {
            rc = send_step(s, cfg);
            if (rc == 2) return 1;  // progress all the same: a frame was built
        }
        const bool more = turn_has_room(frame, s.send_limit.bytes - start) && rc == 1 &&
                          s.out_count == 0 && s.message_queue.empty() && s.out.file &&
                          !s.waiting_for_get && !s.waiting_for_got && unlimited(s.send_limit);
        if (!more) break;
    }
    return rc;
}

constexpr int64_t probe_usec = 10000;

std::span<const ftn_address> accepted_addresses(const session_state& s)
{
    return {s.remote_addresses.data(), static_cast<size_t>(s.accepted_count)};
}

int peer_version(const session_state& s)
{
    return s.remote_major * 100 + s.remote_minor;
}

// Offers files from the queue until one is on offer or the queue is used up.
void start_files(session_state& s, const config_set& cfg)
{
    if (s.our_eob_sent || !s.has_queue || file_being_sent(s) || s.waiting_for_get ||
        s.waiting_for_got || s.auth_state == auth_none)
        return;
    for (;;) {
        queue_entry* entry = nullptr;
        if (!s.flow.file) {
            entry = queue_next(s.queue);
            if (!entry) {
                queue_free(s.queue);
                s.has_queue = false;
                return;
            }
        }
        if (start_file_transfer(s, entry, cfg) == 1) return;
    }
}

void maybe_send_eob(session_state& s)
{
    if (file_being_sent(s) || s.has_queue || s.our_eob_sent || s.auth_state == auth_none ||
        !sent_list_empty(s))
        return;
    // A 1.0 peer that announced file requests gets our M_EOB only after its own.
    if (s.remote_freq_count > 0 && peer_version(s) <= 100) return;
    s.our_eob_sent = true;
    queue_message(s, M_EOB, "", "");
}

bool batch_over(const session_state& s)
{
    return s.peer_eob_received && s.our_eob_sent && sent_list_empty(s) &&
           s.pending_get_count == 0 && !file_being_received(s) && !file_being_sent(s);
}

// Ends the batch: false when the session is over, true when a new batch begins.
bool end_batch(session_state& s, const config_set& cfg)
{
    if (!s.received_files.empty()) {
        after_batch_received(s, cfg);
        take_queued_responses(s);
        s.received_files.clear();
    }
    write_log(6, "there were %i msgs in this batch", s.messages_in_batch);
    if (s.messages_in_batch <= 2 || peer_version(s) <= 100) {
        ND_set_status("", s.nd_addr, s, cfg);
        s.nd_addr.zone = -1;
        return false;
    }
    s.messages_in_batch = 0;
    s.our_eob_sent = false;
    s.peer_eob_received = false;
    bool unprotected_incoming = cfg.send_if_pwd && !s.outgoing() && s.auth_state != auth_secure;
    if (!s.skipped && !unprotected_incoming) {
        scan_boxes(&s.queue, accepted_addresses(s), s.outgoing(), cfg);
        queue_sort(s.queue, accepted_addresses(s), cfg);
        s.has_queue = true;
    }
    return true;
}

bool output_wanted(const session_state& s)
{
    return !s.message_queue.empty() || s.out_count != 0 || s.empty_frame_due ||
           (file_being_sent(s) && !s.waiting_for_get && !s.waiting_for_got);
}

int wait_ms(int64_t usec)
{
    return static_cast<int>((usec + 999) / 1000);
}

// A sender does not wait for M_GOT between files: in a run of small files the next one
// follows within about this long, and a group waits that much for it before it is
// confirmed. A file that comes alone is confirmed as late as this, a fraction of what
// the syncs themselves take.
constexpr int group_pause_ms = 2;

// The 10 ms look for input after a send that would block; true when it found none.
bool probe_found_nothing(session_state& s, bool watch_read)
{
    if (!watch_read) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    }
    bool readable = false, writable = false;
    return session_wait(s, true, false, 10, readable, writable) == 0;
}

}  // namespace

bool file_being_sent(const sender_state& s)
{
    return s.out.file != nullptr;
}

bool file_being_received(const receiving_session& s)
{
    return s.in.file != nullptr;
}

bool sent_list_empty(const sender_state& s)
{
    for (const transfer_file& f : s.sent_list)
        if (!f.net_name.empty()) return false;
    return true;
}

void session_loop(session_state& s, const config_set& cfg)
{
    const int64_t timeout_usec = int64_t(cfg.timeout) * 1000000;
    int64_t idle_usec = 0;
    s.group_confirmations = true;
    for (;;) {
        start_files(s, cfg);
        maybe_send_eob(s);

        int64_t wait_usec = timeout_usec;
        // The login deadline holds whatever the peer sends meanwhile.
        bool login_limited = false;
        if (awaiting_login(s)) {
            if (!login_time_left(s, wait_usec)) return;
            login_limited = wait_usec < timeout_usec;
        }
        bool recv_held = rate_limit_check(s.recv_limit, wait_usec) != 0;
        // Nothing is read while the peer leaves our answers unread.
        bool watch_read = !recv_held && !output_backlogged(s, cfg);
        bool send_held = false;
        bool watch_write = false;
        if (output_wanted(s)) {
            send_held = rate_limit_check(s.send_limit, wait_usec) != 0;
            watch_write = !send_held;
        }

        if (batch_over(s)) {
            if (!end_batch(s, cfg)) return;
            continue;
        }

        // Files received whole wait for their confirmation while more input is there
        // at once, up to the group's bounds. The look for that input is the wait of
        // this turn when there is nothing to send.
        bool input_ready = false;
        if (!s.unconfirmed.empty()) {
            input_ready = watch_read && !unconfirmed_files_due(s) && input_within(s, group_pause_ms);
            if (!input_ready) {
                if (!confirm_received_files(s, cfg)) return;
                continue;
            }
        }

        int result = 0;
        int wait_error = 0;
        bool readable = false, writable = false;
        if (idle_usec < timeout_usec) {
            write_log(8, "tv.tv_sec=%lu, tv.tv_usec=%lu", static_cast<unsigned long>(wait_usec / 1000000),
                      static_cast<unsigned long>(wait_usec % 1000000));
            if (input_ready && !watch_write) {
                result = 1;
                readable = true;
            } else if (watch_read || watch_write) {
                result = session_wait(s, watch_read, watch_write, wait_ms(wait_usec), readable,
                                        writable);
                wait_error = errno;
                // A signal is no event of the session: wait again.
                if (result < 0 && wait_error == EINTR && !exit_flag) continue;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(wait_usec)));
            }
            write_log(8, "selected %i (r=%i, w=%i)", result, int(readable), int(writable));
        } else {
            write_log(8, "win9x winsock workaround: timeout detected (nettimeout=%u sec, t_out=%lu sec)",
                      unsigned(cfg.timeout), static_cast<unsigned long>(idle_usec / 1000000));
        }

        bsy_touch(cfg);

        if (result == 0 && login_limited) continue;  // the deadline, looked at above
        if (result == 0 && !recv_held && !send_held) {
            s.io_error = true;
            write_log(1, "timeout!");
            session_bad_try(s, "Timeout!", cfg);
            return;
        }
        if (result < 0) {
            s.io_error = true;
            if (exit_flag) return;
            const char* text = system_error_text(wait_error);
            write_log(1, "select: %s (args: %i %i)", text, s.socket, cfg.timeout);
            session_bad_try(s, text, cfg);
            return;
        }
        if (readable && !receive_frames(s, cfg)) return;
        if (writable) {
            int rc = send_frames(s, cfg);
            if (!readable && rc == 2) {
                if (probe_found_nothing(s, watch_read) && !recv_held)
                    idle_usec += probe_usec;
                else
                    idle_usec = 0;
            } else {
                idle_usec = 0;
            }
            if (rc == 0) return;
        } else {
            idle_usec = 0;
        }
    }
}

}  // namespace vornd
