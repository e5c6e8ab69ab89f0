// Compressed transfer state of a session: the method and stream of the file being sent
// and of the file being received, the sender's 1024-byte input buffer and the counters.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

namespace vornd {

// Methods, also used as bits of the offered and announced sets.
constexpr int method_none = 0;
constexpr int method_gz = 1;
constexpr int method_bz2 = 2;
constexpr size_t compress_input_size = 1024;

// A running compressor or decompressor; its contents belong to the compression code.
struct codec_stream;
struct codec_stream_free {
    void operator()(codec_stream* stream) const noexcept;
};
using codec_stream_ptr = std::unique_ptr<codec_stream, codec_stream_free>;

struct compress_state {
    int send_method = method_none;
    codec_stream_ptr compressor;
    std::vector<unsigned char> input;  // compress_input_size bytes while a session runs
    size_t held_over = 0;              // input bytes kept for the next frame
    uint64_t compress_in = 0, compress_out = 0;

    int recv_method = method_none;
    codec_stream_ptr decompressor;
    uint64_t decompress_in = 0, decompress_out = 0;
};

}  // namespace vornd
