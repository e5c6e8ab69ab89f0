// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/sender.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "common/clock.h"
#include "common/mask.h"
#include "common/packet_header.h"
#include "common/words.h"
#include "config/config_set.h"
#include "config/nodes.h"
#include "host/errors.h"
#include "log/log.h"
#include "outbound/own_flow_writes.h"
#include "outbound/queue.h"
#include "runtime/threads.h"
#include "protocol/compress.h"
#include "protocol/confirm.h"
#include "protocol/flow.h"
#include "protocol/messages.h"
#include "protocol/netname.h"
#include "protocol/offered_file.h"
#include "protocol/ratelimit.h"
#include "protocol/session_state.h"
#include "protocol/shared_packet.h"
#include "runtime/live_sessions.h"

namespace vornd {

namespace {

// Offers files one at a time and cuts each into data frames, with `s.out` as the hand-over between
// the two steps. start_file_transfer fills `s.out` from a queue entry or from the next line of the
// flow file open in `s.flow`, drops it if it counts as empty, and otherwise queues an M_FILE.
// next_data_frame then reads from `s.out` at the stream's own position and, once the file is
// finished, moves it to `sent_list`. A flow file stays open across calls, so one queue entry can
// yield several offers.
constexpr int64_t empty_packet_size = 60;
// Whether the file is an empty packet, arcmail or attach that is dropped unoffered
// (the reason is logged).
bool skip_empty(const transfer_file& f, const config_set& cfg)
{
    const bool packet = is_packet_name(f.net_name);
    // The limit is inclusive: a 60-byte packet is dropped and a 61-byte one is offered. Kind 'm'
    // is dropped whatever `dont_send_empty` says, while a file known as a packet only by its net
    // name needs a setting of at least 1.
    if ((f.kind == 'm' || (packet && cfg.dont_send_empty >= 1)) && f.size <= empty_packet_size) {
        write_log(3, "skip empty pkt %s, %" PRIu64 " bytes", f.net_name.c_str(),
                  static_cast<uint64_t>(f.size));
        return true;
    }
    if (cfg.dont_send_empty >= 1 && f.size == 0 && is_arcmail_name(f.net_name)) {
        write_log(3, "skip empty arcmail %s", f.net_name.c_str());
        return true;
    }
    if (cfg.dont_send_empty >= 2 && f.size == 0) {
        write_log(3, "skip empty attach %s", f.net_name.c_str());
        return true;
    }
    return false;
}

// Opens a flow file for reading and marking its lines.
bool open_flow_file(transfer_file& f, const std::string& path)
{
    // Its lines are marked in place: never through a symlink, and only a regular file.
    unique_fd fd = open_plain_file(path, O_RDWR);
    if (!fd) return false;
    note_own_flow_state(fd.get());
    // fdopen takes over the descriptor only when it succeeds. On failure `fd` still owns it and
    // closes it on return; after success it must be released, or it would be closed twice.
    f.file.reset(::fdopen(fd.get(), "r+"));
    if (!f.file) return false;
    fd.release();
    struct stat st {};
    if (::fstat(fileno(f.file.get()), &st) == 0) {
        f.size = st.st_size;
        f.time = static_cast<int32_t>(st.st_mtime);
    }
    return true;
}

// Takes a queue entry: 1 when it opened a file or is a status entry, 0 when it gives
// nothing to send.
int take_queue_entry(session_state& s, queue_entry& entry)
{
    // Raised before the entry is known to open, so an entry that fails here still counts when
    // end_session decides whether to restore a poll.
    s.highest_flavour = better_flavour(s.highest_flavour, entry.flavour);
    // A status entry has no file to open. Its size and time come from the entry, and the null
    // `s.out.file` later makes start_file_transfer offer it at an offset equal to its size.
    if (entry.kind == 's') {
        s.out.size = static_cast<int64_t>(entry.size);
        s.out.time = entry.time;
    } else {
        if (on_not_to_send_list(s, entry.path)) return 0;
        bool opened = entry.kind == 'l' ? open_flow_file(s.flow, entry.path)
                                        : open_send_file(s.out, entry.path);
        if (!opened) {
            write_log(1, "%s: cannot open: %s", entry.path.c_str(), system_error_text(errno));
            s.flow = transfer_file();
            s.out = transfer_file();
            return 0;
        }
        if (entry.kind == 'l') {
            s.flow.path = entry.path;
            s.flow.action = entry.action;
            s.flow.address = entry.address;
        }
    }
    s.out.address = entry.address;
    if (!(s.nd_flags & nd_peer_asked)) s.nd_addr = entry.address;
    write_log(8, "cur remote addr is %u:%u/%u.%u", entry.address.zone, entry.address.net,
              entry.address.node, entry.address.point);
    // For a flow file these fields are left alone, because take_flow_line replaces `s.out` as a
    // whole with the file its line names.
    if (entry.kind != 'l') {
        s.out.path = entry.path;
        s.out.flow_path.clear();
        s.out.action = entry.action;
        s.out.kind = entry.kind;
    }
    return 1;
}

// Finds the next line of the open flow file that names a file that can be opened.
// False at the end of the flow file, which is then closed and, once all its lines are
// done, deleted.
bool take_flow_line(session_state& s, const config_set& cfg)
{
    s.out.flow_path = s.flow.path;
    for (;;) {
        std::optional<flow_line> line = next_flow_line(s.flow.file.get());
        if (!line) {
            // The path is copied first: assigning a fresh transfer_file closes the stream and
            // clears the path that remove_from_spool still needs.
            std::string flow_path = s.flow.path;
            s.flow = transfer_file();
            remove_from_spool(s, flow_path.c_str(), nullptr, 0, cfg);
            return false;
        }
        std::optional<std::string> mapped = map_file_name(line->path, cfg.ftrans);
        if (mapped) write_log(5, "%s mapped to %s", line->path.c_str(), mapped->c_str());
        const std::string& name = mapped ? *mapped : line->path;
        transfer_file f;
        // `path` keeps the name as the flow file has it, while the mapped name is the one opened
        // and looked up in the not-to-send list.
        f.path = line->path;
        f.flow_path = s.flow.path;
        f.action = line->action;
        if (on_not_to_send_list(s, name)) {
            remove_from_spool(s, s.flow.path.c_str(), &f, f.action, cfg);
            continue;
        }
        // A file that cannot be opened does not end the flow file: its line is handed to
        // remove_from_spool with its action and the loop tries the next one.
        if (!open_send_file(f, name)) {
            write_log(1, "start_file_transfer: %s: %s", name.c_str(), system_error_text(errno));
            f.file.reset();
            remove_from_spool(s, s.flow.path.c_str(), &f, f.action, cfg);
            continue;
        }
        f.address = s.flow.address;
        // With kind 0 the 'm' test in skip_empty cannot match, so a small packet named by a flow
        // file is dropped only when `dont_send_empty` is at least 1.
        f.kind = 0;
        s.out = std::move(f);
        return true;
    }
}

}  // namespace

int start_file_transfer(session_state& s, queue_entry* entry, const config_set& cfg)
{
    s.out = transfer_file();
    // An open flow file comes first, and `entry` is not looked at until its lines run out. An
    // entry of kind 'l' opens `s.flow` here, so its first line is taken within the same call.
    if (!s.flow.file) {
        if (!entry) return 0;
        if (!take_queue_entry(s, *entry)) return 0;
    }
    if (s.flow.file && !take_flow_line(s, cfg)) return 0;

    s.waiting_for_got = false;
    write_log(9, "Dont waiting for M_GOT");
    s.out.start = current_time();
    s.out.net_name = make_netname(s.out, cfg.aso);

    if (skip_empty(s.out, cfg)) {
        // The file is closed and moved out of `s.out` before the spool is touched. The result is 0
        // even if a flow file is still open; a later call goes on with its next line.
        s.out.file.reset();
        transfer_file skipped = std::move(s.out);
        s.out = transfer_file();
        remove_from_spool(s, skipped.flow_path.c_str(), &skipped, skipped.action, cfg);
        return 0;
    }

    write_log(2, "sending %s as %s (%" PRIu64 ")", s.out.path.c_str(), s.out.net_name.c_str(),
              static_cast<uint64_t>(s.out.size));
    rate_limit_file(s.send_limit, s, s.out.net_name, cfg);
    live_file_begin(live_direction::out, s.out.net_name, static_cast<uint64_t>(s.out.size), 0);
    const char* suffix = s.out.file ? choose_compression(s, cfg) : "";
    // Every send reads large pieces with one read call each, straight into the output
    // buffer or the compressor's input, rather than through the stream's small buffer.
    // The seek to the start (where the stream stands already) tells the stream its
    // position, so that each block's ftello is the stream's own count rather than a call
    // to the system; should it fail, ftello asks the system as before.
    if (s.out.file) {
        std::setvbuf(s.out.file.get(), nullptr, _IONBF, 0);
        (void)fseeko(s.out.file.get(), 0, SEEK_SET);
    }
    const auto size = static_cast<uint64_t>(s.out.size);
    // Going through uint32_t stops a negative time from being sign-extended: -1 is sent as
    // 4294967295, not as 18446744073709551615.
    const auto time = static_cast<uint64_t>(static_cast<uint32_t>(s.out.time));
    // Offset -1 leaves the starting point to the peer, so `waiting_for_get` holds back
    // next_data_frame even though the file is already open.
    if (s.nr_flags & nr_offer_minus1) {
        queue_message_format(s, M_FILE, "%s %" PRIu64 " %" PRIu64 " -1%s", s.out.net_name.c_str(),
                             size, time, suffix);
        s.waiting_for_get = true;
    } else if (s.out.file) {
        queue_message_format(s, M_FILE, "%s %" PRIu64 " %" PRIu64 " 0%s", s.out.net_name.c_str(),
                             size, time, suffix);
    } else {
        queue_message_format(s, M_FILE, "%s %" PRIu64 " %" PRIu64 " %" PRIu64 "%s",
                             s.out.net_name.c_str(), size, time, size, suffix);
    }
    return 1;
}

int next_data_frame(session_state& s, const config_set& cfg)
{
    const bool sending = s.out.file && !s.waiting_for_get && !s.waiting_for_got;
    if (!sending && !s.empty_frame_due) return no_data_frame;

    unsigned char* data = s.obuf.data() + 2;
    size_t n = 0;
    int64_t pos = 0;
    if (sending) {
        std::FILE* f = s.out.file.get();
        pos = ftello(f);
        // With a size of 10000, a position of 8192 and a block of 4096, 1808 bytes are left and
        // the frame carries 1808. The floor of 0 covers a position beyond the offered size.
        int64_t left = std::max<int64_t>(0, s.out.size - pos);
        int block = std::clamp(cfg.oblksize, 1, max_frame_payload);
        n = static_cast<size_t>(std::min<int64_t>(block, left));
    } else {
        s.empty_frame_due = false;
    }
    write_log(10, "next block to send: %u byte(s)", static_cast<unsigned>(n));
    put_frame_header(s.obuf.data(), static_cast<int>(n), false);

    bool stream_ended = false;
    if (sending && s.compress.send_method != method_none) {
        int produced = compressed_data_frame(s, data, stream_ended, cfg);
        if (produced < 0) return data_frame_failed;
        n = static_cast<size_t>(produced);
        put_frame_header(s.obuf.data(), produced, false);
        // The compressor reads a different number of bytes from the file than it puts in the
        // frame, so the position is asked again instead of being advanced by `n`.
        pos = ftello(s.out.file.get());
    } else if (n > 0) {
        write_log(10, "freading %u byte(s)", static_cast<unsigned>(n));
        size_t got = std::fread(data, 1, n, s.out.file.get());
        // A short read, as when the file shrank after its offer, cannot be made good because the
        // peer was told the size; the caller gets a failure instead of a shorter frame.
        if (got < n) {
            write_log(1, "error reading %s: expected %u, read %i", s.out.path.c_str(),
                      static_cast<unsigned>(n), static_cast<int>(got));
            return data_frame_failed;
        }
        pos += static_cast<int64_t>(n);
        // `pos == n` holds only for a block read from offset 0, so the packet header is fixed
        // once, and not at all when sending resumes further in.
        if (pos == static_cast<int64_t>(n) && n >= static_cast<size_t>(empty_packet_size) &&
            is_packet_name(s.out.net_name))
            fix_shared_packet(s, data, n, cfg);
    }

    if (sending) live_file_progress(live_direction::out, static_cast<uint64_t>(pos));
    if (sending && cfg.percents && s.out.size > 0)
        write_progress_line(s.out.net_name, static_cast<double>(pos), static_cast<double>(s.out.size));

    const bool compressed = s.compress.send_method != method_none || stream_ended;
    // A plain file ends when its position reaches the size, and a zero-size one after a single
    // empty frame. A compressed file may be read to its end while output is still held back, so
    // only `stream_ended` counts for it.
    if (sending && (compressed ? stream_ended : (n == 0 || pos >= s.out.size))) {
        s.out.file.reset();
        s.sent_list.push_back(std::move(s.out));
        s.out = transfer_file();
        if (s.nd_flags & nd_peer_asked) {
            s.waiting_for_got = true;
            write_log(5, "Waiting for M_GOT");
        }
    }
    return static_cast<int>(n);
}

void take_queued_responses(sender_state& s)
{
    for (queue_entry& e : s.queue) {
        if (e.action != 'a') continue;
        // The kill entry gets action 0, so the file is deleted even if the session fails. Clearing
        // the action in the queue also keeps a second call from listing the file again.
        s.kill_list.push_back({e.path, 0});
        e.action = 0;
    }
    if (!s.queue.empty()) s.has_queue = true;
}

}  // namespace vornd
