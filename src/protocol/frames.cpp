// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/frames.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/config_set.h"
#include "log/log.h"
#include "runtime/shutdown.h"
#include "net/transport.h"
#include "protocol/login_admission.h"
#include "protocol/handlers.h"
#include "protocol/session_state.h"
#include "protocol/receiver.h"
#include "protocol/sender.h"

namespace vornd {

namespace {

bool would_block(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

const char* frame_kind(int message_flag)
{
    return message_flag ? "msg" : "data";
}

// A copy that keeps control characters out of a log line.
std::string loggable(const char* text, size_t len)
{
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A socket call failed: the session ends without its closing exchange. While the
// process shuts down nothing is logged or recorded.
void socket_failure(session_state& s, const char* call, const std::string& text,
                    const config_set& cfg)
{
    s.io_error = true;
    if (exit_flag) return;
    // Ended to make room: this side shut the socket down, and said so in its count.
    if (awaiting_login(s) && admission_evicted(*s.settings.admission)) {
        write_log(5, "%s: %s (ended to make room)", call, text.c_str());
        return;
    }
    release_start_lines(s);
    write_log(1, "%s: %s", call, text.c_str());
    session_bad_try(s, text, cfg);
}

int send_pending(session_state& s, const config_set& cfg)
{
    write_log(7, "sending %i byte(s)", s.out_count);
    ssize_t rc = transport_send(s.link, s.obuf.data() + s.out_pos, static_cast<size_t>(s.out_count));
    int err = errno;
    rate_limit_count(s.send_limit, static_cast<long>(rc));
    write_log(7, "send() done, rc=%i", static_cast<int>(rc));
    if (rc < 0) {
        if (would_block(err)) {
            write_log(7, "data transfer would block");
            return 2;
        }
        socket_failure(s, "send", transport_error_text(s.link, err), cfg);
        return 0;
    }
    if (rc == s.out_count) {
        s.out_pos = 0;
        s.out_count = 0;
        write_log(7, "data sent");
        return 1;
    }
    s.out_pos += static_cast<size_t>(rc);
    s.out_count -= static_cast<int>(rc);
    write_log(7, "partially sent, %i byte(s) left", s.out_count);
    return 1;
}

// Packs as many queued frames as fit into the output buffer, in queue order.
int pack_messages(loop_state& s)
{
    s.out_pos = 0;
    s.out_count = 0;
    size_t copied = 0;
    for (queued_message& m : s.message_queue) {
        if (m.frame_length > output_fill_limit) {
            write_log(1, "size of msg we want to send is too big (%i)", m.frame_length - 2);
            return 0;
        }
        if (s.out_count + m.frame_length > output_fill_limit) break;
        write_log(7, "put next msg to obuf, %i", m.frame_length);
        std::memcpy(s.obuf.data() + s.out_count, m.frame.data(), static_cast<size_t>(m.frame_length));
        s.out_count += m.frame_length;
        m.frame = {};
        ++copied;
    }
    s.message_queue.erase(s.message_queue.begin(),
                          s.message_queue.begin() + static_cast<std::ptrdiff_t>(copied));
    return 1;
}

int build_data_frame(session_state& s, const config_set& cfg)
{
    int length = next_data_frame(s, cfg);
    if (length == data_frame_failed) return 0;
    if (length == no_data_frame) return 1;
    s.out_pos = 0;
    s.out_count = length + 2;
    if (s.crypt_mode == crypt_on)
        crypt_encipher(s.out_keys, s.obuf.data(), static_cast<size_t>(s.out_count));
    return 1;
}

// A complete frame of L = expected_length bytes is in the input buffer.
int dispatch_frame(session_state& s, const config_set& cfg)
{
    int length = s.expected_length;
    write_log(7, "got block: %i (%s)", length, frame_kind(s.message_flag));
    if (s.message_flag) {
        ++s.messages_in_batch;
        if (length == 0) {
            s.repeated.write("zero length command from remote", 1,
                             "zero length command from remote (must be at least 1)");
        } else if (s.ibuf[0] >= message_type_count) {
            s.repeated.write("unknown msg type from remote", 1, "unknown msg type from remote: %u",
                             unsigned(s.ibuf[0]));
        } else {
            int type = s.ibuf[0];
            s.ibuf[static_cast<size_t>(length)] = 0;
            const char* text = reinterpret_cast<const char*>(s.ibuf.data() + 1);
            size_t text_len = static_cast<size_t>(length - 1);
            write_log(5, "rcvd msg %s %s", message_name(type),
                      type == M_PWD ? "" : loggable(text, text_len).c_str());
            if (handler_for(type)(s, text, text_len, cfg) == 0) {
                s.expected_length = -1;
                s.bytes_read = 0;
                return 0;
            }
        }
    } else if (s.in.file) {
        if (receive_data_frame(s, s.ibuf.data(), static_cast<size_t>(length), cfg) == 0) return 0;
    } else if (length > 0) {
        s.repeated.write("ignoring data block", 7, "ignoring data block (%" PRIu64 " byte(s))",
                         static_cast<uint64_t>(length));
    }
    s.expected_length = -1;
    s.bytes_read = 0;
    return 1;
}

// A data frame of a large file begins enciphered on a plain socket: from here on a
// thread of its own reads and deciphers ahead. Everything read so far is deciphered
// (a header is read to its end and no further), so the input keys hand over exactly.
void start_read_ahead_when_it_pays(session_state& s)
{
    if (s.read_ahead_tried || s.crypt_mode != crypt_on || s.link.tls || !s.in.file) return;
    const uint64_t size = static_cast<uint64_t>(s.in.size);
    if (size < s.in_length || size - s.in_length < decipher_ahead_threshold) return;
    s.read_ahead_tried = true;
    s.read_ahead = decipher_ahead::start(s.link.fd, s.in_keys);
    if (s.read_ahead) write_log(7, "reading ahead in a thread of its own");
}

}  // namespace

ssize_t session_recv(session_state& s, void* data, size_t len)
{
    const ssize_t got = s.read_ahead ? s.read_ahead->take(data, len) : transport_recv(s.link, data, len);
    if (got > 0 && !s.peer_spoke) peer_spoke_first(s);
    return got;
}

int send_step(session_state& s, const config_set& cfg)
{
    if (s.out_count != 0) return send_pending(s, cfg);
    if (!s.message_queue.empty()) return pack_messages(s);
    return build_data_frame(s, cfg);
}

int receive_step(session_state& s, const config_set& cfg)
{
    const bool header = s.expected_length == -1;
    const int want = header ? 2 : s.expected_length;
    if (s.bytes_read < want) {
        // A data frame's read takes the next frame's header with it, when it has come:
        // one call per frame while the data keeps coming. Only a message may change how
        // the bytes behind it are read (the cipher starts behind one), so a message's
        // read stops at its end.
        const int ahead = header || s.message_flag ? 0 : 2;
        ssize_t rc = session_recv(s, s.ibuf.data() + s.bytes_read,
                                  static_cast<size_t>(want + ahead - s.bytes_read));
        int err = errno;
        if (rc < 0) {
            if (would_block(err)) return 1;
            socket_failure(s, "recv", transport_error_text(s.link, err), cfg);
            return 0;
        }
        if (rc == 0) {
            socket_failure(s, "recv", "connection closed by foreign host", cfg);
            return 0;
        }
        rate_limit_count(s.recv_limit, static_cast<long>(rc));
        if (s.crypt_mode == crypt_on && !s.read_ahead)
            crypt_decipher(s.in_keys, s.ibuf.data() + s.bytes_read, static_cast<size_t>(rc));
        s.bytes_read += static_cast<int>(rc);
    }

    if (header && s.bytes_read == 2) {
        s.message_flag = s.ibuf[0] >> 7;
        s.expected_length = (s.ibuf[0] & 0x7F) * 256 + s.ibuf[1];
        write_log(7, "recvd hdr: %i (%s)", s.expected_length, frame_kind(s.message_flag));
        s.bytes_read = 0;
        if (!s.message_flag) start_read_ahead_when_it_pays(s);
        if (s.expected_length != 0) return 1;
    }
    if (s.expected_length == -1 || s.bytes_read < s.expected_length) return 1;

    // The frame is complete; what came behind it is the start of the next header.
    unsigned char next[2];
    const int carried = s.bytes_read - s.expected_length;
    for (int i = 0; i < carried; ++i) next[i] = s.ibuf[static_cast<size_t>(s.expected_length + i)];
    if (dispatch_frame(s, cfg) == 0) return 0;
    for (int i = 0; i < carried; ++i) s.ibuf[static_cast<size_t>(i)] = next[i];
    s.bytes_read = carried;
    return 1;
}

bool input_frame_held(const loop_state& s)
{
    return s.expected_length == -1 && s.bytes_read == 2 && (s.ibuf[0] & 0x7F) == 0 && s.ibuf[1] == 0;
}

}  // namespace vornd
