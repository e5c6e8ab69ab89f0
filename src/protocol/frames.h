// SPDX-License-Identifier: GPL-2.0-or-later
// Frames of the vornp stream: a 16-bit big-endian header (bit 15 set for a message
// frame, bits 14-0 the length L of what follows), then a type byte and text for a
// message, or L bytes of file data. Messages wait in the session's queue and leave
// packed into the output buffer before any further file data; incoming frames are
// read piece by piece, never further than the next frame's header, and dispatched to
// the handlers.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
bool output_backlogged(const session_state& s, const config_set& cfg);

// One step of output: sends pending bytes, or packs queued messages into the output
// buffer, or builds one data frame. 0: the session must end; 1: progress or nothing to
// do; 2: the socket would block.
int send_step(session_state& s, const config_set& cfg);

// One step of input: at most one recv, at most one frame completed and dispatched.
// The read of a data frame's last bytes takes up to the two header bytes of the next
// frame with them; a message frame is read to its end and no further. 0: the session
// must end; 1: go on.
int receive_step(session_state& s, const config_set& cfg);

// Reads the session's input as recv(2) does: from the read-ahead stage, deciphered,
// once it runs; else straight from the link (the caller deciphers).
ssize_t session_recv(session_state& s, void* data, size_t len);

// True when a whole frame waits in the input buffer for the next receive step, which
// then reads nothing: the header of an empty frame, taken with the end of the frame
// before it. No poll would report it, so the caller steps on at once.
bool input_frame_held(const session_state& s);

// The words of a file message (M_FILE, M_GET, M_GOT, M_SKIP) and what follows them.
struct message_args {
    std::vector<std::string> words;
    std::string extras;  // the text behind the separator that ends the last word
};

// Splits `count` white-space separated words off `text`. On too few words logs
// "<name>: cannot parse args", queues M_ERR with that text and gives false.
bool parse_message_args(int count, std::string_view text, const char* message_name,
                        session_state& s, message_args& args);

}  // namespace vornd
