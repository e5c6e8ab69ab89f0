// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/receiver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/clock.h"
#include "common/mask.h"
#include "common/text.h"
#include "config/config_set.h"
#include "host/errors.h"
#include "host/files.h"
#include "inbound/complete.h"
#include "inbound/partial.h"
#include "log/log.h"
#include "runtime/threads.h"
#include "protocol/compress.h"
#include "protocol/excess_data.h"
#include "protocol/messages.h"
#include "protocol/handlers.h"
#include "protocol/ratelimit.h"
#include "protocol/session_state.h"
#include "runtime/live_sessions.h"

namespace vornd {

namespace {

constexpr size_t max_in_name = 254;
const char local_save_error[] = "Local error saving file";

// A file's size: decimal digits only, within the signed 64-bit range.
bool read_size(const std::string& word, int64_t& size)
{
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long long v = std::strtoull(word.c_str(), nullptr, 10);
    if (errno != 0 || v > static_cast<unsigned long long>(INT64_MAX)) return false;
    size = static_cast<int64_t>(v);
    return true;
}

// A file time: a signed 32-bit number, also in its unsigned 32-bit form (as times past
// 2038 and before 1970 are sent) and its sign-extended unsigned 64-bit form. Gives an
// empty text, or why it cannot be read.
std::string read_time(const std::string& word, int32_t& time)
{
    std::string_view digits = word;
    bool negative = digits.starts_with('-');
    if (negative) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return "Invalid number";
    errno = 0;
    unsigned long long v = std::strtoull(std::string(digits).c_str(), nullptr, 10);
    if (errno != 0) return "Out of range";
    int64_t value;
    if (negative) {
        if (v > 2147483648ULL) return "Out of range";
        value = -static_cast<int64_t>(v);
    } else {
        value = static_cast<int64_t>(v);  // a sign-extended negative time wraps back here
    }
    if (value < INT32_MIN || value > static_cast<int64_t>(UINT32_MAX)) return "Out of range";
    time = static_cast<int32_t>(static_cast<uint32_t>(value));
    return "";
}

// An offset as the peer wrote it, or none.
bool read_offset(const std::string& word, uint64_t& offset)
{
    int64_t value;
    if (!read_size(word, value)) return false;
    offset = static_cast<uint64_t>(value);
    return true;
}

uint64_t wire_size(const transfer_file& f) { return static_cast<uint64_t>(f.size); }
uint64_t wire_time(const transfer_file& f)
{
    return static_cast<uint64_t>(static_cast<int64_t>(f.time));
}

// Queues M_GOT, M_SKIP ("%s %I64u %I64u") for a file.
void queue_answer(session_state& s, int type, const transfer_file& f)
{
    queue_message_format(s, type, "%s %" PRIu64 " %" PRIu64, f.net_name.c_str(), wire_size(f),
                         wire_time(f));
}

// How many bytes the open partial file holds.
uint64_t partial_length(const transfer_file& f)
{
    long pos = std::ftell(f.file.get());
    return pos > 0 ? static_cast<uint64_t>(pos) : 0;
}

// Completes the file left waiting in ND mode; 0 ends the session.
int complete_pending(session_state& s, const config_set& cfg)
{
    int ok = complete_received_file(s.pending_received, s, cfg);
    s.pending_received = transfer_file();
    if (ok) return 1;
    queue_message(s, M_ERR, local_save_error, nullptr);
    session_bad_try(s, local_save_error, cfg);
    return 0;
}

bool nd_mode(const session_state& s) { return (s.nd_flags & nd_wanted) != 0; }

void end_decompression(session_state& s)
{
    s.compress.decompressor.reset();
    s.compress.recv_method = method_none;
    s.compress.decompress_in = s.compress.decompress_out = 0;
}

int finish_file(session_state& s, const config_set& cfg);

// Takes the offered file from the offset of what the partial holds: 1 (data follows,
// or the partial already held the whole file and it is finished now), or 0 to end the
// session.
int start_receiving(session_state& s, uint64_t offset, const std::string& extras,
                    const config_set& cfg)
{
    if ((offset != 0 || (s.nr_flags & nr_peer_offered)) && s.pending_get_count > 0)
        --s.pending_get_count;
    write_log(3, "receiving %s (%" PRIu64 " byte(s), off %" PRIu64 ")", s.in.net_name.c_str(),
              wire_size(s.in), offset);
    if (!start_receive_compression(s, extras, s.in.net_name)) return 0;
    const int methods = s.compress.recv_method;
    if (methods != method_none && (s.own_extras & methods) == 0) {
        // Data compressed in a way this side never offered cannot be written as it is.
        write_log(1, "%s: compressed transfer was not offered, skipping", s.in.net_name.c_str());
        queue_answer(s, M_SKIP, s.in);
        s.in.file.reset();
        if (offset == 0 && !s.in.path.empty()) remove_partial(s.in.path);
        s.in = transfer_file();
        return 1;
    }
    rate_limit_file(s.recv_limit, s, s.in.net_name, cfg);
    if (std::fseek(s.in.file.get(), static_cast<long>(offset), SEEK_SET) != 0) {
        write_log(1, "fseek: %s", system_error_text(errno));
        return 0;
    }
    s.in_length = offset;
    live_file_begin(live_direction::in, s.in.net_name, wire_size(s.in), offset);
    // A pair already complete (kept from a session that broke after it was confirmed)
    // may be offered again with no data to follow: finish it now instead of waiting.
    if (s.in.size > 0 && offset == wire_size(s.in)) return finish_file(s, cfg);
    return 1;
}

// The new record of an offered file; false (answered with M_SKIP) when its name or
// size cannot be represented.
bool take_offer(session_state& s, const std::vector<std::string>& w)
{
    int64_t size = 0;
    if (!read_size(w[1], size)) {
        write_log(1, "File size parsing error: %s! (M_FILE \"%s %s %s %s\")", w[1].c_str(),
                  w[0].c_str(), w[1].c_str(), w[2].c_str(), w[3].c_str());
        queue_message_format(s, M_SKIP, "%s %s %s", w[0].c_str(), w[1].c_str(), w[2].c_str());
        return false;
    }
    if (w[0].find('\0') != std::string::npos) {
        // No escape or cleaning can give such a name one meaning in the header, the
        // log and the inbound alike: this file is refused, the session goes on.
        const std::string shown = printable_text(w[0]);
        write_log(1, "skipping %s (the name holds a NUL byte)", shown.c_str());
        queue_message_format(s, M_SKIP, "%s %s %s", shown.c_str(), w[1].c_str(), w[2].c_str());
        return false;
    }
    s.in = transfer_file();
    s.in.start = current_time();
    s.in.net_name = cut_text(w[0], max_in_name);
    s.in.size = size;
    std::string error = read_time(w[2], s.in.time);
    if (!error.empty())
        write_log(1, "File time parsing error: %s! (M_FILE \"%s %s %s %s\")", error.c_str(),
                  w[0].c_str(), w[1].c_str(), w[2].c_str(), w[3].c_str());
    return true;
}

// Skip entries, a file already there, and the partial file: 1 when the offer was
// answered here, 0 when the partial is open.
int answer_new_offer(session_state& s, const config_set& cfg)
{
    if (const skip_entry* skip = check_skip(s, cfg)) {
        write_log(1, "skipping %s (%sdestructive, %" PRIu64 " byte(s), mask %s)",
                  s.in.net_name.c_str(), skip->destructive ? "" : "non-", wire_size(s.in),
                  skip->mask.c_str());
        queue_answer(s, skip->destructive ? M_GOT : M_SKIP, s.in);
        s.in = transfer_file();
        return 1;
    }
    std::string local;
    if (already_have(s.in.net_name, s.in.size, s.in.time, s.inbound, &local)) {
        write_log(2, "already have %s (%s, %" PRIu64 " byte(s))", s.in.net_name.c_str(),
                  local.c_str(), wire_size(s.in));
        queue_answer(s, M_GOT, s.in);
        s.in = transfer_file();
        return 1;
    }
    if (!s.refuse_all) {
        s.in.file = open_partial(s, cfg);
        if (!s.in.file) s.refuse_all = true;
    }
    if (s.refuse_all) {
        write_log(2, "skipping %s (non-destructive)", s.in.net_name.c_str());
        queue_answer(s, M_SKIP, s.in);
        s.in = transfer_file();
        return 1;
    }
    return 0;
}

// Makes the data of a file in the group safe: its data file's sync (its writes started
// when it ended). False, logged, when that fails.
bool sync_received_data(const transfer_file& f)
{
    unique_fd fd = open_file(f.path, O_RDONLY);
    if (!fd || ::fdatasync(fd.get()) != 0) {
        write_log(1, "write error: %s", system_error_text(errno));
        return false;
    }
    return true;
}

// Hands on a file written whole: kept for ND (made safe and confirmed now, completed
// later), or added to the group of files waiting for their confirmation.
int finish_file(session_state& s, const config_set& cfg)
{
    std::FILE* f = s.in.file.get();
    if (nd_mode(s)) {
        if (::fdatasync(::fileno(f)) != 0) {
            write_log(1, "write error: %s", system_error_text(errno));
            return 0;
        }
    } else if (start_writeback(::fileno(f), 0, 0) != 0) {
        write_log(6, "sync_file_range: %s", system_error_text(errno));
    }
    if (std::fclose(s.in.file.release()) != 0) {
        write_log(1, "Cannot fclose(%s): %s!", s.in.path.c_str(), system_error_text(errno));
        return 0;
    }
    end_decompression(s);
    if (nd_mode(s)) {
        write_log(5, "File %s complete received, waiting for renaming", s.in.net_name.c_str());
        // The pair itself must survive until it is completed: the peer drops its copy.
        if (!sync_directory(partial_directory(s, cfg))) return 0;
        queue_answer(s, M_GOT, s.in);
        s.pending_received = std::move(s.in);
        s.in = transfer_file();
        return 1;
    }
    if (s.unconfirmed.empty()) s.unconfirmed_since = std::chrono::steady_clock::now();
    s.unconfirmed.push_back(std::move(s.in));
    s.in = transfer_file();
    if (!s.group_confirmations || s.unconfirmed.size() >= max_unconfirmed_files)
        return confirm_received_files(s, cfg);
    return 1;
}

// Whether a file of the group has the net name `name`.
bool unconfirmed_named(const receiver_state& s, const std::string& name)
{
    for (const transfer_file& f : s.unconfirmed)
        if (f.net_name == name) return true;
    return false;
}

}  // namespace

const skip_entry* check_skip(const session_state& s, const config_set& cfg)
{
    const int kinds = session_kinds(s);
    for (const skip_entry& e : cfg.skip) {
        if ((e.address_type & kinds) == 0 || !match_mask(e.mask, s.in.net_name, true)) continue;
        if (e.size < 0) return nullptr;
        return s.in.size >= e.size ? &e : nullptr;
    }
    return nullptr;
}

bool already_have(const std::string& net_name, int64_t size, int32_t time,
                  const std::string& inbound, std::string* local_path)
{
    std::string path = inbound + "/" + inbound_file_name(net_name, 0, inbound);
    file_info info;
    if (entry_status(path, info) != 0 || !info.is_regular) return false;
    if (size < 0 || info.size != static_cast<uint64_t>(size)) return false;
    if ((static_cast<int64_t>(info.mtime) & ~int64_t(1)) != (static_cast<int64_t>(time) & ~int64_t(1)))
        return false;
    if (local_path) *local_path = path;
    return true;
}

bool unconfirmed_files_due(const receiver_state& s)
{
    return !s.unconfirmed.empty() &&
           (s.unconfirmed.size() >= max_unconfirmed_files ||
            std::chrono::steady_clock::now() - s.unconfirmed_since >= max_unconfirmed_wait);
}

int confirm_received_files(session_state& s, const config_set& cfg)
{
    if (s.unconfirmed.empty()) return 1;
    std::vector<transfer_file> group = std::move(s.unconfirmed);
    s.unconfirmed.clear();
    // The data of every file before any name in the inbound: a crash never leaves a
    // name there over data that is not on disk.
    size_t safe = 0;
    while (safe < group.size() && sync_received_data(group[safe])) ++safe;
    std::vector<std::string> placed;
    while (placed.size() < safe) {
        std::string dest;
        if (!place_received_file(group[placed.size()], s, cfg, dest)) break;
        placed.push_back(std::move(dest));
    }
    bool failed = placed.size() < group.size();
    // One sync of the directory for the names of the whole group; when it fails, no
    // file of it is confirmed and the peer keeps them all.
    if (!placed.empty() && !sync_directory(s.inbound)) {
        placed.clear();
        failed = true;
    }
    for (size_t i = 0; i < placed.size(); ++i) {
        count_received_file(group[i], placed[i], s);
        queue_answer(s, M_GOT, group[i]);
    }
    if (!failed) return 1;
    queue_message(s, M_ERR, local_save_error, nullptr);
    session_bad_try(s, local_save_error, cfg);
    return 0;
}

int interrupt_receive(session_state& s, const config_set& cfg)
{
    if (s.in.file) {
        uint64_t length = partial_length(s.in);
        const char* name = s.in.net_name.c_str();
        write_log(1, "receiving of %s interrupted at %" PRIu64, name, length);
        bool worthless = false;
        if (is_packet_name(s.in.net_name)) {
            write_log(2, "%s: partial .pkt", name);
            worthless = true;
        } else if (length == 0) {
            write_log(4, "%s: empty partial", name);
            worthless = true;
        }
        s.in.file.reset();
        if (worthless && !s.in.path.empty()) remove_partial(s.in.path);
    }
    s.in = transfer_file();
    return 0;
}

int handle_M_FILE(session_state& s, const char* text, size_t len, const config_set& cfg)
{
    // Until this side has accepted the login (the password checked, or M_OK received)
    // the peer may be anyone: nothing it offers reaches an inbound.
    if (s.auth_state == auth_none) {
        write_log(1, "file offered before the login (M_FILE \"%s\"), session dropped",
                  printable_text(cut_text(std::string_view(text, len), 128)).c_str());
        queue_message(s, M_ERR, "Files before the login are refused", nullptr);
        return 0;
    }
    message_args args;
    if (!parse_message_args(4, std::string_view(text, len), "M_FILE", s, args)) return 0;
    const std::vector<std::string>& w = args.words;

    // A file offered under the name of one waiting for its confirmation finds that one
    // in the inbound, not in the temporary inbound.
    if (unconfirmed_named(s, cut_text(w[0], max_in_name)) && !confirm_received_files(s, cfg))
        return 0;
    end_decompression(s);
    if (s.in.file && s.in.net_name != cut_text(w[0], max_in_name)) interrupt_receive(s, cfg);
    if (nd_mode(s) && !s.pending_received.net_name.empty() && !complete_pending(s, cfg)) return 0;
    bool fresh = !s.in.file;
    if (fresh && !take_offer(s, w)) return 1;

    bool offset_request = w[3] == "-1";
    if (offset_request) {
        write_log(6, "got offset request for %s", s.in.net_name.c_str());
        if (!(s.nr_flags & nr_peer_offered)) {
            s.nr_flags |= nr_peer_offered;
            if (!nd_mode(s)) write_log(3, "remote is in NR mode");
        }
    }
    if (fresh && answer_new_offer(s, cfg)) return 1;

    uint64_t have = partial_length(s.in);
    uint64_t offset = 0;
    if (!offset_request && read_offset(w[3], offset) && offset == have)
        return start_receiving(s, offset, args.extras, cfg);

    write_log(2, "have %" PRIu64 " byte(s) of %s", have, s.in.net_name.c_str());
    queue_message_format(s, M_GET, "%s %" PRIu64 " %" PRIu64 " %" PRIu64, s.in.net_name.c_str(),
                         wire_size(s.in), wire_time(s.in), have);
    ++s.pending_get_count;
    s.in = transfer_file();
    return 1;
}

namespace {

// A large file's writes to the device start every this many bytes, while it arrives.
constexpr uint64_t writeback_step = 8u << 20;

// Plain data has just taken the partial from `before` to s.in_length bytes: when that
// completed a step, the step's pages start for the device. Only a hint: the sync before
// M_GOT makes the data safe whatever it does.
void start_step_writeback(session_state& s, uint64_t before)
{
    const uint64_t step_end = s.in_length / writeback_step * writeback_step;
    if (step_end <= before || step_end < writeback_step) return;
    if (start_writeback(::fileno(s.in.file.get()), step_end - writeback_step, writeback_step) != 0)
        write_log(6, "sync_file_range: %s", system_error_text(errno));
}

}  // namespace

int receive_data_frame(session_state& s, const unsigned char* data, size_t len,
                       const config_set& cfg)
{
    std::FILE* f = s.in.file.get();
    const bool compressed = s.compress.recv_method != method_none;
    if (!compressed && s.in_length + len > wire_size(s.in)) {
        // Not a byte of it is written: the partial never outgrows the announced size.
        report_extra_bytes(s, s.in_length + len - wire_size(s.in));
        return 0;
    }
    if (compressed && !decompress_data_frame(s, data, len)) return 0;
    if ((compressed || len > 0) &&
        ((!compressed && std::fwrite(data, 1, len, f) != len) || std::fflush(f) != 0)) {
        write_log(1, "write error: %s", system_error_text(errno));
        return 0;
    }
    // Plain data ends where the partial's end was plus what was written; what a
    // decompressor wrote only the stream knows.
    const uint64_t position = compressed ? partial_length(s.in) : (s.in_length += len);
    if (!compressed) start_step_writeback(s, position - len);
    live_file_progress(live_direction::in, position);
    if (cfg.percents && s.in.size > 0)
        write_progress_line(s.in.net_name, static_cast<double>(position), static_cast<double>(s.in.size));
    if (position == wire_size(s.in)) {
        if (compressed) finish_received_compression(s);
        return finish_file(s, cfg);
    }
    return 1;
}

int handle_M_EOB(session_state& s, const char*, size_t, const config_set& cfg)
{
    s.peer_eob_received = true;
    if (!confirm_received_files(s, cfg)) return 0;
    if (s.in.file) {
        uint64_t have = partial_length(s.in);
        if ((s.nr_flags & nr_peer_offered) || have == 0) {
            interrupt_receive(s, cfg);
        } else {
            // Only a faulty peer ends its batch in the middle of a file.
            const char* name = s.in.net_name.c_str();
            write_log(1, "receiving of %s interrupted", name);
            write_log(2, "Remove partially received %s (%" PRIu64 " of %" PRIu64 " bytes) due to remote bug",
                      name, have, wire_size(s.in));
            std::string who = s.remote_addresses.empty() ? "?" : format_ftn_address(s.remote_addresses.front());
            write_log(1, "Turn on the NR mode for node %s in config to prevent this error, please",
                      who.c_str());
            s.in.file.reset();
            if (!s.in.path.empty()) remove_partial(s.in.path);
            s.in = transfer_file();
        }
    }
    if (nd_mode(s) && !s.pending_received.net_name.empty() && !complete_pending(s, cfg)) return 0;
    s.remote_freq_count = 0;
    return 1;
}

}  // namespace vornd
