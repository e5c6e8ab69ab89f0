// SPDX-License-Identifier: GPL-2.0-or-later
// Message frames: their types, the header of a frame, the session's queue of message
// frames waiting to leave, and the words of a message's text. A message frame is the
// 16-bit big-endian header (bit 15 set, bits 14-0 the length L of what follows), the
// type byte and the text. Queued frames are enciphered as they are queued while the
// session's crypt mode is crypt_on; the frame steps (protocol/frames.h) send them
// ahead of any further file data.
//
// Threads: the session's own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/loop_state.h"

namespace vornd {

struct session_state;
struct config_set;

enum message_type : int {
    M_NUL = 0,
    M_ADR = 1,
    M_PWD = 2,
    M_FILE = 3,
    M_OK = 4,
    M_EOB = 5,
    M_GOT = 6,
    M_ERR = 7,
    M_BSY = 8,
    M_GET = 9,
    M_SKIP = 10,
};
constexpr int message_type_count = 11;

constexpr int max_frame_payload = 0x7FFF;   // largest L
constexpr unsigned frame_message_bit = 0x8000;
constexpr size_t message_format_size = 340; // formatted texts are cut to 339 characters

// "NUL", "ADR", ... for a known type; null otherwise.
const char* message_name(int type);

// Writes the two header bytes for a frame of L = `length`.
void put_frame_header(unsigned char* at, int length, bool message);

// Queues one message frame with the text text1 followed by text2 (null counts as "").
void queue_message(session_state& s, int type, const char* text1, const char* text2);
void queue_message_format(session_state& s, int type, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// True while the queued message frames exceed the larger of four data blocks
// (`oblksize`) and one output buffer. The session then reads nothing until they drain,
// so a peer that keeps sending but never reads cannot make the queue grow; it is ended
// by the inactivity time-out like any silent peer. Two honest sides never wait on each
// other through it: messages leave ahead of file data, a whole output buffer of them
// per send step, so a queue passes the bound only while the peer reads nothing at all,
// and a peer stops reading only for the same reason: neither can be the first to stop.
bool output_backlogged(const loop_state& s, const config_set& cfg);

// The words of a file message (M_FILE, M_GET, M_GOT, M_SKIP) and what follows them.
struct message_args {
    std::vector<std::string> words;
    std::string extras;  // the text behind the separator that ends the last word
};

// Splits `count` white-space separated words off `text`. On too few words logs
// "<name>: cannot parse args", queues M_ERR with that text and gives false.
bool parse_message_args(int count, std::string_view text, const char* message_name,
                        session_state& s, message_args& args);

// The words of a message text, separated by blank, tab, line feed and carriage return.
std::vector<std::string_view> message_words(std::string_view text);

// The copy of a peer's text that the log shows: control characters and backslashes
// become "\xHH".
std::string printable_text(std::string_view text);

}  // namespace vornd
