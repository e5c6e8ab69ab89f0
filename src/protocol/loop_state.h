// SPDX-License-Identifier: GPL-2.0-or-later
// What the session loop and the frame steps keep between two steps: the output buffer
// and what of it is still to send, the input buffer and the frame being read, the
// queue of message frames, the read-ahead stage of an enciphered session, and the
// condition of the connection (an I/O error, a word from the peer, a busy answer, the
// login deadline).
//
// Threads: owned by the session's thread; only the read-ahead stage runs a reader of
// its own (protocol/decipher_ahead.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/io_buffer.h"
#include "log/repeated_lines.h"
#include "protocol/decipher_ahead.h"

namespace vornd {

constexpr size_t io_buffer_size = 32770;
// Largest number of bytes the output buffer is filled with.
constexpr int output_fill_limit = 32767;

// One message frame waiting in the queue: the finished frame, header included.
struct queued_message {
    uint8_t type = 0;
    int32_t frame_length = 0;
    std::vector<unsigned char> frame;  // emptied once copied to the output buffer
};

struct loop_state {
    // output
    io_buffer obuf;                           // io_buffer_size bytes
    size_t out_pos = 0;                       // first byte not yet sent
    int out_count = 0;                        // bytes from out_pos still to send
    // input
    io_buffer ibuf;                           // io_buffer_size bytes
    int expected_length = -1;                 // -1 while reading the header
    int bytes_read = 0;
    int message_flag = 0;
    std::vector<queued_message> message_queue;
    int messages_in_batch = 0;
    bool io_error = false;
    bool peer_spoke = false;                  // some byte came from the peer
    // The lines that begin an incoming session admitted into a crowded table (level
    // 2), written once its peer speaks or the session ends; see hold_start_lines.
    std::vector<std::string> held_start_lines;
    bool busy_sent = false;                   // an M_BSY was queued
    bool login_deadline_passed = false;
    // Warnings the peer can repeat at will: written once, counted, the counts written
    // when the session ends.
    repeated_lines repeated;
    // Input read and deciphered by a thread of its own once a large file comes in
    // enciphered over a plain socket; tried once per session. Stopped (and its reader
    // joined) by the session's end, before the socket closes.
    std::unique_ptr<decipher_ahead> read_ahead;
    bool read_ahead_tried = false;
};

}  // namespace vornd
