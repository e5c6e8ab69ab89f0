// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/compress.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <span>

#include "common/mask.h"
#include "common/words.h"
#include "config/config_set.h"
#include "host/errors.h"
#include "log/log.h"
#include "protocol/messages.h"
#include "protocol/excess_data.h"
#include "protocol/shared_packet.h"
#include "protocol/session_state.h"

namespace vornd {

namespace {

// Carries files through the codecs in both directions of a session, with `s.compress` keeping the
// state between calls. For sending, a compressor is started when a file is offered, or again when
// the peer asks for it anew; each frame call then reads the file as needed and fills one frame,
// until the stream ends. For receiving, the message's extra words set the method, the first data
// frame starts the decompressor, and the output goes to the partial file. The method is set before
// the first frame of a file, and every stream is ended before its method is cleared, since ending
// it needs the method.
constexpr size_t scratch_size = 1024;

// The words are views into `text`, which must outlive them. Runs of blanks give no empty words.
std::vector<std::string_view> words_of(std::string_view text)
{
    std::vector<std::string_view> words;
    size_t at = 0;
    while ((at = text.find_first_not_of(word_blanks, at)) != std::string_view::npos) {
        // For the last word the search gives npos, the largest size_t, which min turns into the
        // end of the text.
        size_t end = std::min(text.find_first_of(word_blanks, at), text.size());
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

double ratio(uint64_t part, uint64_t whole)
{
    // A zero whole is taken as 1 to avoid dividing by zero: an empty file that became an 8-byte
    // stream is logged as 800.0%.
    return static_cast<double>(part) * 100.0 / static_cast<double>(whole == 0 ? 1 : whole);
}

// Input read and not consumed is dropped; the next file starts reading afresh.
void forget_input(compress_state& c)
{
    c.held_at = c.held_over = 0;
    c.read_all = false;
}

// Reads the next piece of the file being sent into the compression input: as much as
// the buffer holds, no more than is left of the announced size. A packet's header
// leaves with the addressing of a shared address fixed. False on a short read (logged).
bool read_piece(session_state& s, const config_set& cfg)
{
    compress_state& c = s.compress;
    std::FILE* f = s.out.file.get();
    const int64_t pos = std::max<int64_t>(ftello(f), 0);
    // A file of 100000 bytes is read as 65536 and then 34464. Bytes added to the file since it was
    // offered lie past `s.out.size` and are not read.
    const auto want = static_cast<size_t>(std::min<int64_t>(
        static_cast<int64_t>(c.input.size()), std::max<int64_t>(0, s.out.size - pos)));
    const size_t got = want ? std::fread(c.input.data(), 1, want, f) : 0;
    // The file is shorter than announced or cannot be read; the peer expects the full size, so the
    // frame call fails the session.
    if (got < want) {
        write_log(1, "error reading %s: expected %u, read %i", s.out.path.c_str(),
                  static_cast<unsigned>(want), static_cast<int>(got));
        return false;
    }
    // Only a piece starting at offset 0 holds the packet's header; a send resumed further in is
    // left as it is.
    if (pos == 0 && want > 0 && is_packet_name(s.out.net_name))
        fix_shared_packet(s, c.input.data(), want, cfg);
    c.held_at = 0;
    c.held_over = want;
    // Set together with the last piece, not after it, so the step that takes this piece can
    // already finish the stream. An empty file gets here with `want` 0 and is finished at once.
    c.read_all = pos + static_cast<int64_t>(want) >= s.out.size;
    return true;
}

}  // namespace

bool compression_allowed(const std::vector<zrule>& rules, std::string_view name)
{
    for (const zrule& rule : rules)
        if (match_mask(rule.mask, name, true)) return !rule.deny;
    return false;
}

const char* choose_compression(session_state& s, const config_set& cfg)
{
    compress_state& c = s.compress;
    // A stream left from a file the peer took or refused mid-way is not this file's.
    if (c.compressor) compress_purge(c.send_method, c.compressor);
    c.send_method = method_none;
    const char* suffix = "";
    const int methods = s.remote_extras & s.own_extras;
    if (methods == method_none || !s.remote_extcmd || s.out.size < int64_t(cfg.zminsize) ||
        !compression_allowed(cfg.zrules, s.out.net_name))
        return suffix;
    // The last codec of the table that both sides have is the one chosen.
    const std::span<const codec> table = codecs();
    // With both bits set (3) the walk from the end meets BZ2 first; with only GZ (1), 1 & 2 is 0
    // and it goes on to GZ.
    for (auto k = table.rbegin(); k != table.rend(); ++k) {
        if (!(methods & k->method)) continue;
        c.send_method = k->method;
        suffix = k->suffix;
        write_log(4, "%s mode is on for %s", k->mode_name, s.out.net_name.c_str());
        break;
    }
    if (c.send_method != method_none) {
        int rc = compress_init(c.send_method, cfg.zlevel, c.compressor);
        if (rc != 0) {
            write_log(1, "compress_init failed (rc=%d), send uncompressed file %s", rc,
                      s.out.net_name.c_str());
            // The suffix must go as well as the method, or the peer would be told to decompress
            // plain bytes.
            suffix = "";
            c.send_method = method_none;
            c.compressor.reset();
        }
    }
    if (c.send_method != method_none && c.input.size() != compress_piece_size)
        c.input.resize(compress_piece_size);
    c.compress_in = c.compress_out = 0;
    forget_input(c);
    return suffix;
}

int compressed_data_frame(session_state& s, unsigned char* data, bool& ended,
                          const config_set& cfg)
{
    compress_state& c = s.compress;
    ended = false;
    const size_t block = static_cast<size_t>(std::clamp(cfg.oblksize, 1, max_frame_payload));
    size_t produced = 0;
    for (;;) {
        if (c.held_over == 0 && !c.read_all && !read_piece(s, cfg)) return -1;
        size_t room = block - produced;
        size_t used = c.held_over;
        // Taken after read_piece, which may have just set `read_all`. From then on it stays true
        // until the stream ends, as the codecs require.
        const bool finish = c.read_all;
        // `room` and `used` go in as the space and input available and come back as the bytes
        // produced and consumed.
        int rc = compress_step(c.send_method, data + produced, room, c.input.data() + c.held_at,
                               used, finish, c.compressor.get());
        if (rc < 0) {
            write_log(1, "error compression %s, rc=%d", s.out.path.c_str(), rc);
            return -1;
        }
        c.compress_in += used;
        c.compress_out += room;
        produced += room;
        c.held_at += used;
        c.held_over -= used;
        // Tested before the full-frame check, so a stream whose end is reported just as the frame
        // fills still sets `ended`.
        if (finish && rc == 1) {
            ended = true;
            break;
        }
        // Room left in the frame means the step consumed all its input.
        if (produced >= block) break;
    }

    // The counts start at the offset the send began from, so a resumed file logs the ratio of its
    // remainder only.
    if (ended) {
        write_log(4, "Compressed %" PRIu64 " bytes to %" PRIu64 " for %s, ratio %.1f%%",
                  c.compress_in, c.compress_out, s.out.net_name.c_str(),
                  ratio(c.compress_out, c.compress_in));
        compress_deinit(c.send_method, c.compressor);
        c.send_method = method_none;
        forget_input(c);
    }
    return static_cast<int>(produced);
}

const char* restart_compression(session_state& s, std::string_view extras, const config_set& cfg)
{
    compress_state& c = s.compress;
    // Does nothing when no compressor is running. The file position is not touched: the next piece
    // is read from wherever the caller has put it.
    compress_purge(c.send_method, c.compressor);
    c.send_method = method_none;
    c.compress_in = c.compress_out = 0;
    forget_input(c);
    bool uncompressed = false;
    for (std::string_view word : words_of(extras)) {
        // A codec's word is accepted but does not choose the method; choose_compression decides
        // that again from the announced sets.
        if (word == "NZ")
            uncompressed = true;
        else if (!find_codec(word))
            write_log(4, "Unknown option %s for %s ignored", std::string(word).c_str(),
                      s.out.net_name.c_str());
    }
    return uncompressed ? "" : choose_compression(s, cfg);
}

int start_receive_compression(session_state& s, std::string_view extras, const std::string& name)
{
    compress_state& c = s.compress;
    // Must come before the method is cleared, as the method selects the codec that ends the
    // stream.
    if (c.decompressor) decompress_deinit(c.recv_method, c.decompressor);
    c.recv_method = method_none;
    c.decompress_in = c.decompress_out = 0;
    for (std::string_view word : words_of(extras)) {
        if (const codec* k = find_codec(word)) {
            if (c.recv_method == method_none) write_log(4, "%s mode is on for %s", k->mode_name, name.c_str());
            // Bits are joined so that a repeated word is harmless ("GZ GZ" stays 1), while "GZ
            // BZ2" gives 3, which is refused below.
            c.recv_method |= k->method;
        } else {
            write_log(4, "Unknown option %s for %s ignored", std::string(word).c_str(), name.c_str());
        }
    }
    if (c.recv_method == (method_gz | method_bz2)) {
        write_log(1, "Both GZ and BZ2 extras are specified for %s", name.c_str());
        queue_message(s, M_ERR, "Can't handle GZ and BZ2 at the same time for ", name.c_str());
        c.recv_method = method_none;
        return 0;
    }
    return 1;
}

int decompress_data_frame(session_state& s, const unsigned char* data, size_t len)
{
    compress_state& c = s.compress;
    // The decompressor starts with the file's first data frame, so a file that brings none never
    // creates one.
    if (!c.decompressor) {
        if (decompress_init(c.recv_method, c.decompressor) != 0) {
            write_log(1, "Can't init decompress");
            return 0;
        }
        write_log(8, "decompress_init success");
    }
    unsigned char buffer[scratch_size];
    size_t at = 0;
    int rc = 0;
    // Starts at 0, not full, so an empty frame does not enter the loop.
    size_t room = 0;
    // A stream may expand far beyond what was announced; nothing past the announced
    // size is written.
    const long pos = std::ftell(s.in.file.get());
    // The file position includes bytes kept from an earlier partial transfer: resumed at 5000 of
    // 6000, the stream may add 1000.
    uint64_t written = pos > 0 ? static_cast<uint64_t>(pos) : 0;
    const uint64_t announced = s.in.size > 0 ? static_cast<uint64_t>(s.in.size) : 0;
    // Go on while input remains, and while a full buffer shows that output may be
    // waiting inside the decompressor.
    while (at < len || room == sizeof buffer) {
        // A frame of 500 bytes that expands to 2500 takes three passes, giving 1024, 1024 and 452;
        // the full buffer brings on the next pass even when all the input is consumed.
        room = sizeof buffer;
        size_t used = len - at;
        rc = decompress_step(c.recv_method, buffer, room, data + at, used, c.decompressor.get());
        if (rc < 0) {
            write_log(1, "Decompress %s error %d", s.in.net_name.c_str(), rc);
            return 0;
        }
        write_log(10, "%d bytes of data decompressed to %d", static_cast<int>(used),
                  static_cast<int>(room));
        // Checked before writing: with 5500 written of 6000, a piece of 1024 is reported as 524
        // bytes too many and none of it is written.
        if (written + room > announced) {
            report_extra_bytes(s, written + room - announced);
            decompress_purge(c.recv_method, c.decompressor);
            return 0;
        }
        written += room;
        if (room && std::fwrite(buffer, 1, room, s.in.file.get()) != room) {
            write_log(1, "write error: %s", system_error_text(errno));
            decompress_purge(c.recv_method, c.decompressor);
            return 0;
        }
        c.decompress_in += used;
        c.decompress_out += room;
        at += used;
        if (rc == 1) break;
        // Input remains but nothing moved; without this the loop would spin, since `at` < `len`
        // would stay true.
        if (used == 0 && room == 0) break;
    }
    if (rc == 1) {
        int end = decompress_deinit(c.recv_method, c.decompressor);
        // Only logged: the frame's data is already written, so the session goes on.
        if (end < 0) write_log(1, "decompress_deinit retcode %d", end);
    }
    return 1;
}

void finish_received_compression(session_state& s)
{
    compress_state& c = s.compress;
    write_log(4, "File %s compressed size %" PRIu64 " bytes, compress ratio %.1f%%",
              s.in.net_name.c_str(), c.decompress_in, ratio(c.decompress_in, c.decompress_out));
    // A decompressor still running means the announced bytes arrived without the end of the stream
    // having been seen.
    if (c.decompressor) {
        write_log(1, "Warning: extra compressed data ignored");
        decompress_deinit(c.recv_method, c.decompressor);
    }
}

void compress_session_end(compress_state& c)
{
    // Both streams are ended while their methods are still set; the methods are cleared
    // afterwards.
    if (c.decompressor) decompress_deinit(c.recv_method, c.decompressor);
    compress_purge(c.send_method, c.compressor);
    c.compressor.reset();
    c.send_method = c.recv_method = method_none;
    forget_input(c);
    // Emptied, so the size check in choose_compression sets the buffer up again if the record is
    // used for another file.
    c.input = {};
}

}  // namespace vornd
