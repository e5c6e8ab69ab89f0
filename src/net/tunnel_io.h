// SPDX-License-Identifier: GPL-2.0-or-later
// The byte stream of a tunnel being opened, on the blocking socket connected to the
// first hop: requests are sent whole, and replies are read one byte at a time, each
// byte waited for at most the `timeout` setting, so that nothing behind a reply is
// ever taken off the socket before the session reads it.
//
// Errors are values: reads give how they ended, sends 0 or an errno value; only
// reply_read_failure logs. Safe from any thread, one socket per caller.
#pragma once
#include <cerrno>
#include <cstddef>
#include <string_view>

namespace vornd {

// The error a refused tunnel or a proxy's protocol fault leaves for the caller's
// failed-try record: "access denied".
inline constexpr int tunnel_refused = EACCES;

enum class read_outcome {
    byte,         // bytes were read (one by read_reply_byte)
    timed_out,    // nothing arrived within the wait
    wait_failed,  // poll failed; `error` holds its errno
    read_failed,  // recv failed; `error` holds its errno
    closed,       // the other side ended the stream
};

// Waits at most `timeout_seconds` (at least 1) for the socket to become readable and
// reads one byte from it.
read_outcome read_reply_byte(int sock, int timeout_seconds, unsigned char& byte, int& error);

// Waits as read_reply_byte does and reads what has arrived, at most `most` bytes
// (at least 1), into `buffer`; `got` tells how many. For bytes the caller knows the
// count of, such as a body it drops: never more than asked is taken off the socket.
read_outcome read_reply_bytes(int sock, int timeout_seconds, char* buffer, std::size_t most,
                              std::size_t& got, int& error);

// Sends all of `bytes` (no SIGPIPE). 0 or the errno value of the failed send.
int send_request(int sock, std::string_view bytes);

// The log lines of one side of a tunnel for the ways a reply read ends early. A read
// error logs `read_failed` and then `closed`.
struct reply_failure_texts {
    const char* timed_out;    // level 4
    const char* wait_failed;  // level 4, then ": " and the system error text
    const char* read_failed;  // level 2, then ": " and the system error text
    const char* closed;       // level 2
    bool closed_after_read_failure;
};

// Logs how a read ended (unless the process shuts down) and gives the error to
// leave: ETIMEDOUT for silence, the system's error, or tunnel_refused for the end of
// the stream.
int reply_read_failure(read_outcome outcome, int error, const reply_failure_texts& texts);

// False while the process shuts down: the socket is then shut down under the tunnel,
// and the failure that causes is not worth a log line.
bool tunnel_failure_logged();

}  // namespace vornd
