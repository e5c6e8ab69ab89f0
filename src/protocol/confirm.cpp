// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/confirm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>

#include "common/address.h"
#include "common/clock.h"
#include "host/files.h"
#include "common/text.h"
#include "config/config_set.h"
#include "host/errors.h"
#include "log/log.h"
#include "outbound/names.h"
#include "protocol/compress.h"
#include "protocol/flow.h"
#include "protocol/flow_index.h"
#include "protocol/messages.h"
#include "protocol/handlers.h"
#include "protocol/offered_file.h"
#include "protocol/session_state.h"
#include "runtime/file_actions.h"
#include "runtime/live_sessions.h"

namespace vornd {

namespace {

// A decimal number up to the first non-digit: "12x" reads 12, "x" reads 0.
uint64_t read_decimal(const std::string& word)
{
    uint64_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// A 32-bit file time: "-..." signed, anything else unsigned. Sets `error` when the
// value does not fit; the value is used as read all the same.
int32_t read_file_time(const std::string& word, std::string& error)
{
    if (!word.empty() && word[0] >= '0' && word[0] <= '9') {
        // Unsigned: the 32-bit form, or a negative time sign-extended to 64 bits.
        errno = 0;
        unsigned long long v = std::strtoull(word.c_str(), nullptr, 10);
        error.clear();
        if (errno == ERANGE || (v > UINT32_MAX && v < 0xFFFFFFFF80000000ULL))
            error = "Out of range: number too big";
        return static_cast<int32_t>(static_cast<uint32_t>(v));
    }
    int64_t value = parse_number(word.c_str(), error);
    if (error.empty() && value < INT32_MIN) error = "Out of range: number too small";
    if (error.empty() && value > static_cast<int64_t>(UINT32_MAX))
        error = "Out of range: number too big";
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// Splits the name, size and time (and for M_GET the offset) of a file message. False
// (M_ERR queued) on too few words.
bool read_file_words(session_state& s, std::string_view text, int count, const char* name,
                     message_args& args, file_words& w)
{
    if (!parse_message_args(count, text, name, s, args)) return false;
    w.name = args.words[0];
    w.size = static_cast<int64_t>(read_decimal(args.words[1]));
    std::string error;
    w.time = read_file_time(args.words[2], error);
    if (!error.empty()) {
        if (count == 4)
            write_log(1, "File time parsing error: %s! (%s \"%s %s %s %s\")", error.c_str(), name,
                      args.words[0].c_str(), args.words[1].c_str(), args.words[2].c_str(),
                      args.words[3].c_str());
        else
            write_log(1, "File time parsing error: %s! (%s \"%s %s %s\")", error.c_str(), name,
                      args.words[0].c_str(), args.words[1].c_str(), args.words[2].c_str());
    }
    return true;
}

void log_nd_addr(const session_options& s)
{
    if (s.nd_flags & nd_peer_asked)
        write_log(7, "Set ND_addr to %u:%u/%u.%u", s.nd_addr.zone, s.nd_addr.net, s.nd_addr.node,
                  s.nd_addr.point);
}

void stop_waiting_for_got(sender_state& s)
{
    s.waiting_for_got = false;
    write_log(9, "Don't waiting for M_GOT");
}

// Clears the ND status of nd_addr and forgets the address.
void forget_nd_addr(session_state& s, const config_set& cfg)
{
    ND_set_status("", s.nd_addr, s, cfg);
    s.nd_addr.zone = -1;
}

// The local file of `f`: the translated name of a flow-file line when `ftrans` maps it.
std::string local_name(const transfer_file& f, const config_set& cfg)
{
    if (f.flow_path.empty()) return f.path;
    std::optional<std::string> mapped = map_file_name(f.path, cfg.ftrans);
    return mapped ? *mapped : f.path;
}

// Deletes a confirmed file; a file that stays is never offered again in this session.
void delete_sent_file(sender_state& s, const std::string& path)
{
    if (delete_file(path) == 0) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && ::chmod(path.c_str(), st.st_mode | S_IWUSR) == 0 &&
        delete_file(path) == 0)
        return;
    if (!file_exists(path)) return;
    write_log(5, "adding file `%s' to not-to-send list", path.c_str());
    s.not_to_send.push_back(path);
}

std::deque<transfer_file>::iterator find_sent(sender_state& s, const file_words& w)
{
    return std::find_if(s.sent_list.begin(), s.sent_list.end(),
                        [&](const transfer_file& f) { return same_file(f, w); });
}

}  // namespace

bool on_not_to_send_list(const sender_state& s, const std::string& path)
{
    return std::find(s.not_to_send.begin(), s.not_to_send.end(), path) != s.not_to_send.end();
}

namespace {

// Flow files whose indexes a session keeps at once; the oldest goes first.
constexpr size_t max_flow_indexes = 8;

bool is_open_flow(const sender_state& s, const char* flow_path)
{
    return s.flow.file && s.flow.path == flow_path;
}

// The session's index of the flow file, brought up to the disk. The session's open
// flow file is indexed on its own open handle, another one by its name. Null when it
// cannot be opened (logged).
flow_index* session_flow_index(session_state& s, const char* flow_path)
{
    const bool open_flow = is_open_flow(s, flow_path);
    auto it = std::find_if(s.flow_indexes.begin(), s.flow_indexes.end(),
                           [&](const flow_index& f) { return f.path() == flow_path; });
    if (it != s.flow_indexes.end()) {
        if (it->refresh(!open_flow)) return &*it;
        int err = errno;
        s.flow_indexes.erase(it);
        errno = err;
    } else {
        flow_index index;
        bool opened = open_flow ? index.open_descriptor(fileno(s.flow.file.get()), flow_path)
                                : index.open(flow_path);
        if (opened) {
            if (s.flow_indexes.size() >= max_flow_indexes) s.flow_indexes.erase(s.flow_indexes.begin());
            s.flow_indexes.push_back(std::move(index));
            return &s.flow_indexes.back();
        }
    }
    write_log(5, "remove_from_spool: %s: %s", flow_path, system_error_text(errno));
    return nullptr;
}

void forget_flow_index(sender_state& s, const flow_index* index)
{
    s.flow_indexes.erase(s.flow_indexes.begin() + (index - s.flow_indexes.data()));
}

}  // namespace

int remove_from_spool(session_state& s, const char* flow_path, const transfer_file* file,
                      char action, const config_set& cfg)
{
    const bool have_flow = flow_path && *flow_path;
    if (file)
        write_log(5, "removing from spool: %s", file->path.c_str());
    else if (have_flow)
        write_log(5, "removing flo: %s", flow_path);
    else
        write_log(1, "internal error in remove_from_spool!");

    // The name the action applies to: the mapped name once a line of the flow file
    // names the file.
    std::optional<std::string> mapped;
    auto note_mapping = [&] {
        mapped = map_file_name(file->path, cfg.ftrans);
        if (mapped) write_log(5, "%s mapped to %s", file->path.c_str(), mapped->c_str());
    };
    flow_index* index = have_flow ? session_flow_index(s, flow_path) : nullptr;
    if (have_flow && !index) return 0;
    bool deleted = false;
    if (index && file && action == 'd') {
        // A file to delete goes before its line is marked: a crash in between leaves a
        // line naming a missing file, which the next session marks done, rather than a
        // marked line whose file would stay in the outbound for good.
        if (index->names(file->path)) note_mapping();
        delete_sent_file(s, mapped ? *mapped : file->path);
        deleted = true;
    }
    if (index) {
        // A file already deleted waits for nothing from its mark: a lost mark leaves a
        // line naming a missing file (see above). Such marks are synced once for all the
        // confirmations read together (sync_flow_marks).
        flow_mark_result marks = index->mark(file ? file->path : std::string(), !deleted && file);
        if (marks.matched && file && !deleted) note_mapping();
        if (is_open_flow(s, flow_path)) {
            // The stream reads again from its position: a line ahead of it may have
            // just been marked.
            std::fflush(s.flow.file.get());
        } else if (!index->has_work()) {
            std::string done = index->path();
            forget_flow_index(s, index);
            delete_file(done);
        }
    }
    if (!file || deleted) return 1;

    const std::string& target = mapped ? *mapped : file->path;
    switch (action) {
    case 'd': delete_sent_file(s, target); break;
    case 't': truncate_file(target); break;
    case 's': s.kill_list.push_back({cut_text(target, max_path_text), 's'}); break;
    default: break;
    }
    return 1;
}

void sync_flow_marks(sender_state& s)
{
    for (flow_index& index : s.flow_indexes) index.sync_marks();
}

size_t flow_marks_waiting(const sender_state& s)
{
    size_t waiting = 0;
    for (const flow_index& index : s.flow_indexes) waiting += index.marks_waiting();
    return waiting;
}

int ND_set_status(const char* text, const ftn_address& addr, session_state&, const config_set& cfg)
{
    if (addr.zone == -1) {
        write_log(8, "ND_set_status: unknown address for '%s'", text);
        return 0;
    }
    std::string base = outbound_name(addr, cfg);
    if (base.empty()) return 0;
    std::string path = base + ".stc";
    if (*text) {
        write_log(5, "Set link status for %u:%u/%u.%u to '%s'", addr.zone, addr.net, addr.node,
                  addr.point, text);
        make_parent_path(path);
        unique_fd fd;
        if (rewrite_own_file(path, fd, 0666) != 0) {
            write_log(1, "Can't write to %s: %s", path.c_str(), system_error_text(errno));
            return 0;
        }
        if (!write_all(fd.get(), text)) return 0;
        return ::close(fd.release()) == 0 ? 1 : 0;
    }
    if (::unlink(path.c_str()) == 0) {
        write_log(5, "Clean link status for %u:%u/%u.%u", addr.zone, addr.net, addr.node,
                  addr.point);
        return 1;
    }
    if (errno == ENOENT) return 1;
    write_log(1, "Can't unlink %s: %s!", path.c_str(), system_error_text(errno));
    return 0;
}

int handle_M_GOT(session_state& s, const char* text, size_t len, const config_set& cfg)
{
    std::string status(text, len);
    bool have_status = true;
    if ((s.nr_flags & nr_offer_minus1) && !(s.nd_flags & nd_peer_asked)) {
        ND_set_status("", s.nd_addr, s, cfg);
        have_status = false;
    }
    message_args args;
    file_words w;
    if (!read_file_words(s, std::string_view(text, len), 3, "M_GOT", args, w)) return 0;

    int rc = 1;
    if (!same_file(s.out, w)) {
        auto it = find_sent(s, w);
        if (it == s.sent_list.end()) return 1;
        transfer_file f = std::move(*it);
        s.sent_list.erase(it);
        ++s.files_sent;
        s.bytes_sent += static_cast<uint64_t>(f.size);
        live_file_done(live_direction::out, static_cast<uint64_t>(f.size));
        s.nd_addr = f.address;
        log_nd_addr(s);
        time_t secs = current_time() - f.start;
        if (secs <= 0) secs = 1;
        write_log(2, "sent: %s (%" PRIu64 ", %.2f CPS, %s)", f.path.c_str(),
                  static_cast<uint64_t>(f.size), static_cast<double>(f.size) / static_cast<double>(secs),
                  format_ftn_address(f.address).c_str());
        if (have_status) {
            const bool keep = (s.nd_flags & nd_peer_asked) && !s.waiting_for_get;
            rc = ND_set_status(keep ? status.c_str() : "", s.nd_addr, s, cfg);
        }
        stop_waiting_for_got(s);
        remove_from_spool(s, f.flow_path.c_str(), &f, f.action, cfg);
        return rc;
    }

    write_log(2, "remote already has %s", s.out.net_name.c_str());
    s.out.file.reset();
    s.nd_addr = s.out.address;
    log_nd_addr(s);
    if (have_status) rc = ND_set_status(s.waiting_for_get ? "" : status.c_str(), s.nd_addr, s, cfg);
    s.waiting_for_get = false;
    stop_waiting_for_got(s);
    transfer_file f = std::move(s.out);
    s.out = transfer_file();
    remove_from_spool(s, f.flow_path.c_str(), &f, f.action, cfg);
    return rc;
}

int handle_M_GET(session_state& s, const char* text, size_t len, const config_set& cfg)
{
    message_args args;
    file_words w;
    if (!read_file_words(s, std::string_view(text, len), 4, "M_GET", args, w)) return 0;
    const uint64_t offset = read_decimal(args.words[3]);

    auto it = find_sent(s, w);
    if (it != s.sent_list.end()) {
        if (s.out.file) {
            s.out.file.reset();
            std::swap(s.out, *it);
        } else {
            s.out = std::move(*it);
            s.sent_list.erase(it);
        }
        // The recalled file keeps the size and time it was offered with.
        transfer_file reopened;
        if (open_send_file(reopened, local_name(s.out, cfg))) {
            s.out.file = std::move(reopened.file);
        } else {
            write_log(1, "GET: %s: %s", s.out.path.c_str(), system_error_text(errno));
            s.out = transfer_file();
        }
    }

    int rc = 1;
    const auto size = static_cast<uint64_t>(s.out.size);
    const auto time = static_cast<uint64_t>(static_cast<uint32_t>(s.out.time));
    if ((!s.out.file && !s.waiting_for_get) || !same_file(s.out, w)) {
        write_log(1, "unexpected M_GET for %s", w.name.c_str());
        rc = 0;
    } else if (s.out.file) {
        if (offset > size) {
            write_log(1, "GET: remote requests seeking %s to %" PRIu64 ", file size %" PRIu64,
                      w.name.c_str(), offset, size);
            queue_message_format(s, M_ERR,
                                 "Invalid M_GET violates vornp: offset %" PRIu64
                                 " after end of file, file %s size %" PRIu64,
                                 offset, w.name.c_str(), size);
            s.out.file.reset();
            set_file_time(local_name(s.out, cfg), current_time());
            rc = 0;
        } else if (fseeko(s.out.file.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
            write_log(1, "GET: error seeking %s to %" PRIu64 ": %s", w.name.c_str(), offset,
                      system_error_text(errno));
            queue_message_format(s, M_ERR, "Error seeking: %s size %" PRIu64 " to offset %" PRIu64,
                                 w.name.c_str(), size, offset);
            s.out.file.reset();
            rc = 0;
        } else {
            write_log(2, "sending %s from %" PRIu64, s.out.net_name.c_str(), offset);
            const char* suffix = restart_compression(s, args.extras, cfg);
            queue_message_format(s, M_FILE, "%s %" PRIu64 " %" PRIu64 " %" PRIu64 "%s",
                                 s.out.net_name.c_str(), size, time, offset, suffix);
        }
    } else {
        // A status entry offered with "-1": there is nothing to read.
        queue_message_format(s, M_FILE, "%s %" PRIu64 " %" PRIu64 " %" PRIu64,
                             s.out.net_name.c_str(), size, time, offset);
        if (offset == size && (s.nd_flags & nd_peer_asked)) {
            s.empty_frame_due = true;
            s.waiting_for_got = true;
            write_log(5, "Waiting for M_GOT");
            s.waiting_for_get = false;
            return 1;
        }
        ND_set_status("", s.out.address, s, cfg);
        s.out = transfer_file();
    }

    forget_nd_addr(s, cfg);
    if (s.nd_flags & nd_peer_asked) stop_waiting_for_got(s);
    s.waiting_for_get = false;
    return rc;
}

int handle_M_SKIP(session_state& s, const char* text, size_t len, const config_set& cfg)
{
    message_args args;
    file_words w;
    if (!read_file_words(s, std::string_view(text, len), 3, "M_SKIP", args, w)) return 0;

    for (auto it = s.sent_list.begin(); it != s.sent_list.end();) {
        if (!same_file(*it, w)) {
            ++it;
            continue;
        }
        s.skipped = true;
        write_log(2, "%s skipped by remote", it->net_name.c_str());
        s.nd_addr = it->address;
        it = s.sent_list.erase(it);
    }
    if (same_file(s.out, w)) {
        s.skipped = true;
        if (!s.out.file) {
            write_log(1, "Cannot skip ND-status, session dropped");
            queue_message(s, M_ERR, "Cannot skip ND-status", nullptr);
            return 0;
        }
        s.out.file.reset();
        write_log(2, "%s skipped by remote", s.out.net_name.c_str());
        s.out = transfer_file();
    }
    forget_nd_addr(s, cfg);
    if ((s.nd_flags & nd_peer_asked) || (s.nr_flags & nr_offer_minus1)) {
        s.waiting_for_get = false;
        stop_waiting_for_got(s);
    }
    return 1;
}

}  // namespace vornd
