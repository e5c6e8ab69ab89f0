// SPDX-License-Identifier: GPL-2.0-or-later
// Compressed transfer: a file may travel as a zlib stream (GZ) or a bzip2 stream (BZ2)
// when the peer announced EXTCMD and the method. The sender chooses per file, reads the
// file in pieces of `compress_piece_size` bytes, feeds each piece to the compressor in
// one step where the frame has room, and fills every data frame but the last with
// exactly `oblksize` compressed bytes (the stream and its cut into frames do not depend
// on the piece size); the receiver decompresses each data frame as it arrives, in pieces
// of at most 1024 bytes, into the partial file. Offsets and sizes are always those of
// the uncompressed file.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "protocol/codec.h"

namespace vornd {

struct session_state;
struct config_set;
struct zrule;

// --- the session's use of the codecs

// Whether the first `zallow`/`zdeny` rule whose mask matches `name` (ignoring case)
// allows it; no match refuses.
bool compression_allowed(const std::vector<zrule>& rules, std::string_view name);

// Chooses the method for the file on offer (`s.out`, under its net name): BZ2 before
// GZ, only when the peer announced EXTCMD and the method, the file has `zminsize`
// bytes or more and the rules allow its name. Starts the compressor; gives the suffix
// of the M_FILE arguments: "", " GZ" or " BZ2".
const char* choose_compression(session_state& s, const config_set& cfg);

// One data frame of the file being sent, compressed, into `data` (room for `oblksize`
// bytes): the bytes produced, or -1 when the session must fail (logged). `ended` is set
// when the stream is complete; the compressor is then ended and the method cleared.
int compressed_data_frame(session_state& s, unsigned char* data, bool& ended,
                          const config_set& cfg);

// The peer asked for the file being sent again (M_GET, whose words after the standard
// ones are `extras`): purges the compressor and clears its state; with "NZ" the file
// goes uncompressed, else the method is chosen again. Gives the new M_FILE suffix.
const char* restart_compression(session_state& s, std::string_view extras,
                                const config_set& cfg);

// An M_FILE arrived for `name` with `extras` after its four standard words: ends a
// decompressor left from the last file and sets the receive method. 0 when both
// methods are named (logged, M_ERR queued): the session must fail.
int start_receive_compression(session_state& s, std::string_view extras,
                              const std::string& name);

// One compressed data frame of the file being received, decompressed into `s.in.file`.
// 0 when the session must fail (logged). The caller flushes the file.
int decompress_data_frame(session_state& s, const unsigned char* data, size_t len);

// The file being received has all its bytes: logs the ratio and ends a decompressor
// that is still running.
void finish_received_compression(session_state& s);

// The session ends: ends a decompressor and purges a compressor.
void compress_session_end(compress_state& c);

}  // namespace vornd
