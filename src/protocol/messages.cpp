// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/messages.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/text.h"
#include "common/words.h"
#include "config/config_set.h"
#include "log/log.h"
#include "protocol/crypt.h"
#include "protocol/session_state.h"

namespace vornd {

namespace {

// Builds outgoing message frames and splits incoming message text into words. A frame is two
// header bytes, the type byte and the text; it is finished, and enciphered if CRYPT is on, when it
// is queued. The names here are indexed by type and must keep the order of the type numbers.
constexpr const char* message_names[message_type_count] = {
    "NUL", "ADR", "PWD", "FILE", "OK", "EOB", "GOT", "ERR", "BSY", "GET", "SKIP",
};

}  // namespace

const char* message_name(int type)
{
    return type >= 0 && type < message_type_count ? message_names[type] : nullptr;
}

// The high byte comes first and carries the message bit; the length has 15 bits, so it must not
// exceed 32767. A data frame of 300 bytes gets 01 2C.
void put_frame_header(unsigned char* at, int length, bool message)
{
    unsigned value = (static_cast<unsigned>(length) & 0x7FFF) | (message ? frame_message_bit : 0);
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value & 0xFF);
}

void queue_message(session_state& s, int type, const char* text1, const char* text2)
{
    if (!text1) text1 = "";
    if (!text2) text2 = "";
    // Keeps record_login_outcome from charging the peer with a failed login when this side was
    // busy.
    if (type == M_BSY) s.busy_sent = true;
    size_t len1 = std::strlen(text1);
    size_t len2 = std::strlen(text2);
    // The extra one is the type byte, which the header's length includes. "SYS " with "Home" gives
    // n = 9 and a frame of 11 bytes.
    size_t n = len1 + len2 + 1;

    queued_message m;
    m.type = static_cast<uint8_t>(type);
    m.frame_length = static_cast<int32_t>(n + 2);
    m.frame.resize(n + 2);
    put_frame_header(m.frame.data(), static_cast<int>(n), true);
    m.frame[2] = static_cast<unsigned char>(type);
    std::memcpy(m.frame.data() + 3, text1, len1);
    std::memcpy(m.frame.data() + 3 + len1, text2, len2);
    // The mode at the moment of queueing decides, and the header is enciphered along with the
    // text. Frames queued before CRYPT came on stay in clear.
    if (s.crypt_mode == crypt_on) crypt_encipher(s.out_keys, m.frame.data(), m.frame.size());
    s.message_queue.push_back(std::move(m));
    ++s.messages_in_batch;

    const char* name = message_name(type);
    // The text of M_PWD is left out of the log because it answers for the password.
    if (type == M_PWD)
        write_log(5, "send message %s %s%s", name, "", "");
    else
        write_log(5, "send message %s %s%s", name ? name : "?", text1, text2);
}

void queue_message_format(session_state& s, int type, const char* format, ...)
{
    char text[message_format_size];
    va_list args;
    va_start(args, format);
    // A longer text is cut to message_format_size - 1 characters and still terminated.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    queue_message(s, type, text, "");
}

bool output_backlogged(const loop_state& s, const config_set& cfg)
{
    // The limit never falls below output_fill_limit: a block size of 4096 gives 32767, one of
    // 16384 gives 65536.
    const size_t limit = std::max<size_t>(4 * static_cast<size_t>(cfg.oblksize), output_fill_limit);
    size_t queued = 0;
    for (const queued_message& m : s.message_queue) {
        queued += static_cast<size_t>(m.frame_length);
        if (queued > limit) return true;
    }
    return false;
}

bool parse_message_args(int count, std::string_view text, const char* message_name,
                        session_state& s, message_args& args)
{
    constexpr std::string_view white = " \t\n\v\f\r";
    args = message_args();
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
        at = text.find_first_not_of(white, at);
        if (at == std::string_view::npos) {
            // On a missing word the peer is sent an M_ERR and args is emptied, so the caller sees
            // no half-filled result.
            write_log(1, "%s: cannot parse args", message_name);
            queue_message(s, M_ERR, message_name, ": cannot parse args");
            args = message_args();
            return false;
        }
        size_t end = text.find_first_of(white, at);
        if (end == std::string_view::npos) end = text.size();
        args.words.emplace_back(text.substr(at, end - at));
        // Just one blank is skipped after a word, so extras keeps further ones: two words from "a
        // 12  x" leave " x".
        at = end < text.size() ? end + 1 : end;
    }
    args.extras = std::string(text.substr(at));
    return true;
}

// The views point into the caller's text, which must outlive them. Blank or empty text gives an
// empty list.
std::vector<std::string_view> message_words(std::string_view text)
{
    std::vector<std::string_view> words;
    size_t at = 0;
    while ((at = text.find_first_not_of(word_blanks, at)) != std::string_view::npos) {
        size_t end = text.find_first_of(word_blanks, at);
        if (end == std::string_view::npos) end = text.size();
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

std::string printable_text(std::string_view text)
{
    return escape_text(text, escape_controls);
}

}  // namespace vornd
