// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/compress.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include "common/mask.h"
#include "common/words.h"
#include "config/config_set.h"
#include "host/errors.h"
#include "log/log.h"
#include "protocol/frames.h"
#include "protocol/receiver.h"
#include "protocol/sender.h"
#include "protocol/session.h"

namespace vornd {

struct codec_stream {
    int method = method_none;
    bool compressing = false;
    bool live = false;  // initialised in the library and not yet ended
    z_stream z{};
    bz_stream bz{};
};

namespace {

constexpr size_t scratch_size = 1024;

void log_unknown(int method)
{
    write_log(1, "Unknown compression method: %d; data lost", method);
}

// A fresh stream record for the codec, or null (logged with `who`).
codec_stream_ptr new_stream(const codec& k, bool compressing, const char* who)
{
    codec_stream_ptr c(new (std::nothrow) codec_stream);
    if (!c) {
        write_log(1, "%s: not enough memory (%lu needed)", who, static_cast<unsigned long>(k.stream_size));
        return nullptr;
    }
    c->method = k.method;
    c->compressing = compressing;
    return c;
}

// zlib's "no progress possible" is not an error of the stream: report it as progress.
int gz_result(int rc)
{
    if (rc == Z_STREAM_END) return 1;
    if (rc == Z_OK || rc == Z_BUF_ERROR) return 0;
    return rc < 0 ? rc : 0;
}

// BZ_RUN_OK, BZ_FLUSH_OK, BZ_FINISH_OK are progress; BZ_STREAM_END the end.
int bz_result(int rc)
{
    if (rc == BZ_STREAM_END) return 1;
    return rc < 0 ? rc : 0;
}

// One library call over the given buffers; `room` and `len` become the bytes produced
// and consumed.
template <class Call>
int run_zlib(z_stream& z, unsigned char* out, size_t& room, const unsigned char* in, size_t& len,
             Call call)
{
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(len);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(room);
    int rc = call(z);
    len -= z.avail_in;
    room -= z.avail_out;
    return rc;
}

template <class Call>
int run_bzlib(bz_stream& bz, unsigned char* out, size_t& room, const unsigned char* in,
              size_t& len, Call call)
{
    bz.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
    bz.avail_in = static_cast<unsigned>(len);
    bz.next_out = reinterpret_cast<char*>(out);
    bz.avail_out = static_cast<unsigned>(room);
    int rc = call(bz);
    len -= bz.avail_in;
    room -= bz.avail_out;
    return rc;
}

// ---- the codecs' calls into their libraries

int gz_compress_init(codec_stream& c, int level)
{
    return deflateInit(&c.z, level > 0 ? level : Z_DEFAULT_COMPRESSION);
}

int gz_compress_step(codec_stream& c, unsigned char* out, size_t& room, const unsigned char* in,
                     size_t& len, bool finish)
{
    return gz_result(run_zlib(c.z, out, room, in, len,
                              [&](z_stream& z) { return deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH); }));
}

int gz_decompress_init(codec_stream& c) { return inflateInit(&c.z); }

int gz_decompress_step(codec_stream& c, unsigned char* out, size_t& room, const unsigned char* in,
                       size_t& len)
{
    return gz_result(run_zlib(c.z, out, room, in, len, [](z_stream& z) { return inflate(&z, Z_NO_FLUSH); }));
}

int gz_end(codec_stream& c) { return c.compressing ? deflateEnd(&c.z) : inflateEnd(&c.z); }

int bz_compress_init(codec_stream& c, int) { return BZ2_bzCompressInit(&c.bz, 1, 0, 0); }

int bz_compress_step(codec_stream& c, unsigned char* out, size_t& room, const unsigned char* in,
                     size_t& len, bool finish)
{
    return bz_result(run_bzlib(c.bz, out, room, in, len, [&](bz_stream& bz) {
        return BZ2_bzCompress(&bz, finish ? BZ_FINISH : BZ_RUN);
    }));
}

int bz_decompress_init(codec_stream& c) { return BZ2_bzDecompressInit(&c.bz, 0, 0); }

int bz_decompress_step(codec_stream& c, unsigned char* out, size_t& room, const unsigned char* in,
                       size_t& len)
{
    return bz_result(run_bzlib(c.bz, out, room, in, len, [](bz_stream& bz) { return BZ2_bzDecompress(&bz); }));
}

int bz_end(codec_stream& c) { return c.compressing ? BZ2_bzCompressEnd(&c.bz) : BZ2_bzDecompressEnd(&c.bz); }

// In the order the option line announces them.
constexpr codec codec_table[] = {
    {method_gz, "GZ", " GZ", "gzip", sizeof(z_stream), Z_MEM_ERROR, "deflateEnd error: %d",
     gz_compress_init, gz_compress_step, gz_decompress_init, gz_decompress_step, gz_end},
    {method_bz2, "BZ2", " BZ2", "bzip2", sizeof(bz_stream), BZ_MEM_ERROR, "BZ2_bzCompressEnd error: %d",
     bz_compress_init, bz_compress_step, bz_decompress_init, bz_decompress_step, bz_end},
};

// Ends the library side of a live stream; the library's result.
int end_stream(codec_stream& c)
{
    if (!c.live) return 0;
    c.live = false;
    return find_codec(c.method)->end(c);
}

std::vector<std::string_view> words_of(std::string_view text)
{
    std::vector<std::string_view> words;
    size_t at = 0;
    while ((at = text.find_first_not_of(word_blanks, at)) != std::string_view::npos) {
        size_t end = std::min(text.find_first_of(word_blanks, at), text.size());
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

double ratio(uint64_t part, uint64_t whole)
{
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
    const auto want = static_cast<size_t>(std::min<int64_t>(
        static_cast<int64_t>(c.input.size()), std::max<int64_t>(0, s.out.size - pos)));
    const size_t got = want ? std::fread(c.input.data(), 1, want, f) : 0;
    if (got < want) {
        write_log(1, "error reading %s: expected %u, read %i", s.out.path.c_str(),
                  static_cast<unsigned>(want), static_cast<int>(got));
        return false;
    }
    if (pos == 0 && want > 0 && is_packet_name(s.out.net_name))
        fix_shared_packet(s, c.input.data(), want, cfg);
    c.held_at = 0;
    c.held_over = want;
    c.read_all = pos + static_cast<int64_t>(want) >= s.out.size;
    return true;
}

}  // namespace

void codec_stream_free::operator()(codec_stream* stream) const noexcept
{
    if (!stream) return;
    end_stream(*stream);
    delete stream;
}

std::span<const codec> codecs() { return codec_table; }

const codec* find_codec(int method)
{
    for (const codec& k : codec_table)
        if (k.method == method) return &k;
    return nullptr;
}

const codec* find_codec(std::string_view word)
{
    for (const codec& k : codec_table)
        if (word == k.word) return &k;
    return nullptr;
}

int compress_init(int method, int level, codec_stream_ptr& state)
{
    state.reset();
    const codec* k = find_codec(method);
    if (!k) {
        log_unknown(method);
        return -1;
    }
    codec_stream_ptr c = new_stream(*k, true, "compress_init");
    if (!c) return k->out_of_memory;
    int rc = k->compress_init(*c, level);
    if (rc != 0) return rc;
    c->live = true;
    state = std::move(c);
    return 0;
}

int compress_step(int method, unsigned char* out, size_t& room, const unsigned char* in,
                  size_t& len, bool finish, codec_stream* state)
{
    if (const codec* k = find_codec(method)) return k->compress_step(*state, out, room, in, len, finish);
    room = len = 0;
    log_unknown(method);
    return -1;
}

void compress_deinit(int method, codec_stream_ptr& state)
{
    const codec* k = find_codec(method);
    if (!k) {
        write_log(1, "Unknown compression method: %d", method);
        state.reset();
        return;
    }
    int rc = state ? end_stream(*state) : 0;
    if (rc < 0) write_log(1, k->compress_end_error, rc);
    state.reset();
}

void compress_purge(int method, codec_stream_ptr& state)
{
    if (!state) return;
    write_log(4, "Purge compress buffers");
    unsigned char scratch[scratch_size];
    for (;;) {
        size_t room = sizeof scratch, len = 0;
        int rc = compress_step(method, scratch, room, nullptr, len, true, state.get());
        if (rc != 0 || room == 0) break;
    }
    compress_deinit(method, state);
}

int decompress_init(int method, codec_stream_ptr& state)
{
    state.reset();
    const codec* k = find_codec(method);
    if (!k) {
        log_unknown(method);
        return -1;
    }
    codec_stream_ptr c = new_stream(*k, false, "decompress_init");
    if (!c) return k->out_of_memory;
    int rc = k->decompress_init(*c);
    if (rc != 0) return rc;
    c->live = true;
    state = std::move(c);
    return 0;
}

int decompress_step(int method, unsigned char* out, size_t& room, const unsigned char* in,
                    size_t& len, codec_stream* state)
{
    if (const codec* k = find_codec(method)) return k->decompress_step(*state, out, room, in, len);
    room = len = 0;
    log_unknown(method);
    return 0;
}

int decompress_deinit(int method, codec_stream_ptr& state)
{
    if (!find_codec(method)) {
        write_log(1, "Unknown compression method: %d", method);
        state.reset();
        return -1;
    }
    int rc = state ? end_stream(*state) : 0;
    state.reset();
    return rc;
}

void decompress_purge(int method, codec_stream_ptr& state)
{
    if (!state) return;
    write_log(4, "Purge decompress buffers");
    unsigned char scratch[scratch_size];
    for (;;) {
        size_t room = sizeof scratch, len = 0;
        int rc = decompress_step(method, scratch, room, nullptr, len, state.get());
        if (rc != 0 || room == 0) break;
    }
    decompress_deinit(method, state);
}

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
    for (auto k = codec_table + std::size(codec_table); k-- != codec_table;) {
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
        const bool finish = c.read_all;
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
        if (finish && rc == 1) {
            ended = true;
            break;
        }
        // Room left in the frame means the step consumed all its input.
        if (produced >= block) break;
    }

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
    compress_purge(c.send_method, c.compressor);
    c.send_method = method_none;
    c.compress_in = c.compress_out = 0;
    forget_input(c);
    bool uncompressed = false;
    for (std::string_view word : words_of(extras)) {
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
    if (c.decompressor) decompress_deinit(c.recv_method, c.decompressor);
    c.recv_method = method_none;
    c.decompress_in = c.decompress_out = 0;
    for (std::string_view word : words_of(extras)) {
        if (const codec* k = find_codec(word)) {
            if (c.recv_method == method_none) write_log(4, "%s mode is on for %s", k->mode_name, name.c_str());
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
    size_t room = 0;
    // A stream may expand far beyond what was announced; nothing past the announced
    // size is written.
    const long pos = std::ftell(s.in.file.get());
    uint64_t written = pos > 0 ? static_cast<uint64_t>(pos) : 0;
    const uint64_t announced = s.in.size > 0 ? static_cast<uint64_t>(s.in.size) : 0;
    // Go on while input remains, and while a full buffer shows that output may be
    // waiting inside the decompressor.
    while (at < len || room == sizeof buffer) {
        room = sizeof buffer;
        size_t used = len - at;
        rc = decompress_step(c.recv_method, buffer, room, data + at, used, c.decompressor.get());
        if (rc < 0) {
            write_log(1, "Decompress %s error %d", s.in.net_name.c_str(), rc);
            return 0;
        }
        write_log(10, "%d bytes of data decompressed to %d", static_cast<int>(used),
                  static_cast<int>(room));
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
        if (used == 0 && room == 0) break;
    }
    if (rc == 1) {
        int end = decompress_deinit(c.recv_method, c.decompressor);
        if (end < 0) write_log(1, "decompress_deinit retcode %d", end);
    }
    return 1;
}

void finish_received_compression(session_state& s)
{
    compress_state& c = s.compress;
    write_log(4, "File %s compressed size %" PRIu64 " bytes, compress ratio %.1f%%",
              s.in.net_name.c_str(), c.decompress_in, ratio(c.decompress_in, c.decompress_out));
    if (c.decompressor) {
        write_log(1, "Warning: extra compressed data ignored");
        decompress_deinit(c.recv_method, c.decompressor);
    }
}

void compress_session_end(compress_state& c)
{
    if (c.decompressor) decompress_deinit(c.recv_method, c.decompressor);
    compress_purge(c.send_method, c.compressor);
    c.compressor.reset();
    c.send_method = c.recv_method = method_none;
    forget_input(c);
    c.input = {};
}

}  // namespace vornd
