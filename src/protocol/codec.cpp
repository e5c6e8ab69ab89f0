// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/codec.h"

#include <bzlib.h>
#include <zlib.h>

#include <cstring>
#include <iterator>
#include <new>

#include "log/log.h"

namespace vornd {

// Runs zlib and bzip2 streams behind one calling convention: a method number picks a row of the
// codec table, and that row's function pointers drive the library record held in the stream. An
// init hands the caller a stream only once the library has accepted it; steps then move bytes
// through it until one gives 1, and a deinit or purge ends it. The `live` flag, set after a
// successful init and cleared just before the library's end call, keeps a stream from being ended
// twice by a deinit and then the deleter.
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
        // The size logged is that of the library's own record, not of codec_stream, which holds a
        // record for each library.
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
    // The library counts in unsigned int, so a buffer length must fit in one; the session's 64 KiB
    // pieces do.
    z.avail_out = static_cast<uInt>(room);
    int rc = call(z);
    // The library leaves in avail_in what it did not take: with `len` 100 and 30 left over, `len`
    // becomes 70. The caller must present those 30 bytes again, since the pointers are set afresh
    // on each call.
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
    // zlib's own level 0 stores without compressing; here it selects the default instead, so plain
    // storing cannot be requested.
    return deflateInit(&c.z, level > 0 ? level : Z_DEFAULT_COMPRESSION);
}

int gz_compress_step(codec_stream& c, unsigned char* out, size_t& room, const unsigned char* in,
                     size_t& len, bool finish)
{
    // Once a step has passed `finish`, later steps on the stream must pass it too until the result
    // is 1; zlib does not go back from Z_FINISH to ordinary input.
    return gz_result(run_zlib(c.z, out, room, in, len,
                              [&](z_stream& z) { return deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH); }));
}

int gz_decompress_init(codec_stream& c) { return inflateInit(&c.z); }

int gz_decompress_step(codec_stream& c, unsigned char* out, size_t& room, const unsigned char* in,
                       size_t& len)
{
    return gz_result(run_zlib(c.z, out, room, in, len, [](z_stream& z) { return inflate(&z, Z_NO_FLUSH); }));
}

// Each direction has its own end call in the library, so the choice rests on `compressing` as
// recorded when the stream was made.
int gz_end(codec_stream& c) { return c.compressing ? deflateEnd(&c.z) : inflateEnd(&c.z); }

// The level is ignored. Block size 1 means blocks of 100,000 bytes, the least memory bzip2 can
// compress with.
int bz_compress_init(codec_stream& c, int) { return BZ2_bzCompressInit(&c.bz, 1, 0, 0); }

// Unlike zlib, bzip2 treats a BZ_RUN call that can neither take input nor give output as an error
// (BZ_PARAM_ERROR), so a step without `finish` needs both input and room.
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
    // A stream whose init failed is freed through here too, and must not reach the library's end
    // call.
    if (!c.live) return 0;
    c.live = false;
    // The lookup cannot give null: new_stream copies the method from a table row.
    return find_codec(c.method)->end(c);
}

}  // namespace

void codec_stream_free::operator()(codec_stream* stream) const noexcept
{
    if (!stream) return;
    // A deleter cannot report the library's result, so it is dropped; the deinit functions are the
    // way to get it.
    end_stream(*stream);
    delete stream;
}

std::span<const codec> codecs() { return codec_table; }

// Compares the whole value, not bits: 3, GZ and BZ2 together, matches no row and gives null.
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
    // Ends any earlier stream first, so after a failure `state` is empty rather than holding the
    // old one.
    state.reset();
    const codec* k = find_codec(method);
    if (!k) {
        log_unknown(method);
        return -1;
    }
    codec_stream_ptr c = new_stream(*k, true, "compress_init");
    if (!c) return k->out_of_memory;
    int rc = k->compress_init(*c, level);
    // `c` is freed here with `live` still false, so no end call follows an init that failed.
    if (rc != 0) return rc;
    c->live = true;
    state = std::move(c);
    return 0;
}

int compress_step(int method, unsigned char* out, size_t& room, const unsigned char* in,
                  size_t& len, bool finish, codec_stream* state)
{
    // `state` is dereferenced unchecked: it must come from a successful compress_init with the
    // same method.
    if (const codec* k = find_codec(method)) return k->compress_step(*state, out, room, in, len, finish);
    // Zeroed so that a caller adding up the counts adds nothing.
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
    // deflateEnd gives Z_DATA_ERROR when a stream is dropped before its end, which is why an
    // abandoned compressor goes through compress_purge instead.
    if (rc < 0) write_log(1, k->compress_end_error, rc);
    state.reset();
}

void compress_purge(int method, codec_stream_ptr& state)
{
    if (!state) return;
    write_log(4, "Purge compress buffers");
    unsigned char scratch[scratch_size];
    for (;;) {
        // Both are reset on each pass because the step overwrites them. With 2500 bytes left to
        // come out, passes give 1024, 1024 and 452, the last with result 1; an error or a pass
        // without output also stops the loop.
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
        // No input is supplied, so a stream cut short never gives 1; the loop then stops at the
        // first pass that yields nothing.
        if (rc != 0 || room == 0) break;
    }
    decompress_deinit(method, state);
}

}  // namespace vornd
