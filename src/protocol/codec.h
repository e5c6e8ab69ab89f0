// SPDX-License-Identifier: GPL-2.0-or-later
// The codecs of compressed transfer, GZ (a zlib stream) and BZ2 (a bzip2 stream): their
// table, the streams that run them, and the record of a session's streams in both
// directions. What a session does with them (which file goes compressed, the frames
// it cuts the stream into) is in protocol/compress.h.
//
// Threads: a stream belongs to the thread that made it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace vornd {



// Methods, also used as bits of the offered and announced sets.
constexpr int method_none = 0;
constexpr int method_gz = 1;
constexpr int method_bz2 = 2;
// Bytes read from the file at a time for the compressor: large enough that reading and
// the calls around the compressor cost next to nothing beside it.
constexpr size_t compress_piece_size = 64 * 1024;

// A running compressor or decompressor; its contents belong to the compression code.
// Freeing a live stream ends it in the library.
struct codec_stream;
struct codec_stream_free {
    void operator()(codec_stream* stream) const noexcept;
};
using codec_stream_ptr = std::unique_ptr<codec_stream, codec_stream_free>;

struct compress_state {
    int send_method = method_none;
    codec_stream_ptr compressor;
    // compress_piece_size bytes, made at the session's first compressed file and kept
    // to its end; input[held_at, held_at + held_over) is read and not yet consumed.
    std::vector<unsigned char> input;
    size_t held_at = 0;
    size_t held_over = 0;
    bool read_all = false;  // the file has been read up to its size
    uint64_t compress_in = 0, compress_out = 0;

    int recv_method = method_none;
    codec_stream_ptr decompressor;
    uint64_t decompress_in = 0, decompress_out = 0;
};

// One codec: its method bit, its word (in the option line and the M_FILE and M_GET
// extras), and its library's calls. Every list of methods in the session is this
// table: the option line announces them in its order, the sender chooses the last one
// the peer has, and the receiver knows a word by it.
struct codec {
    int method;                      // method_gz, method_bz2
    const char* word;                // "GZ"
    const char* suffix;              // " GZ": what M_FILE appends
    const char* mode_name;           // "gzip", as in "gzip mode is on for %s"
    std::size_t stream_size;         // the library's stream record, for the memory line
    int out_of_memory;               // the library's code for it
    const char* compress_end_error;  // the line for a failed end of a compressor ("%d")
    int (*compress_init)(codec_stream& c, int level);
    int (*compress_step)(codec_stream& c, unsigned char* out, size_t& room,
                         const unsigned char* in, size_t& len, bool finish);
    int (*decompress_init)(codec_stream& c);
    int (*decompress_step)(codec_stream& c, unsigned char* out, size_t& room,
                           const unsigned char* in, size_t& len);
    int (*end)(codec_stream& c);     // ends either direction; the library's result
};

// The table, and the codec of a method bit or a word (null when none).
std::span<const codec> codecs();
const codec* find_codec(int method);
const codec* find_codec(std::string_view word);

// --- the streams. Steps set `room` to the bytes produced and `len` to the bytes
// consumed, and give 1 at the end of the stream, 0 for progress, else the library's
// negative code (-1 for an unknown method).

// 0, or -4 (GZ) / -3 (BZ2) when out of memory, the library's code, -1 unknown method.
// GZ uses `level`, or the default level when it is 0 or less; BZ2 uses block size 1.
int compress_init(int method, int level, codec_stream_ptr& state);
int compress_step(int method, unsigned char* out, size_t& room, const unsigned char* in,
                  size_t& len, bool finish, codec_stream* state);
void compress_deinit(int method, codec_stream_ptr& state);
// Finishes an abandoned stream into scratch space, then ends it.
void compress_purge(int method, codec_stream_ptr& state);

int decompress_init(int method, codec_stream_ptr& state);
int decompress_step(int method, unsigned char* out, size_t& room, const unsigned char* in,
                    size_t& len, codec_stream* state);
// The library's result of ending the stream; -1 for an unknown method.
int decompress_deinit(int method, codec_stream_ptr& state);
void decompress_purge(int method, codec_stream_ptr& state);

}  // namespace vornd
