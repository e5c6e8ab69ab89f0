// SPDX-License-Identifier: GPL-2.0-or-later
#include "net/tunnel_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <climits>

#include "host/errors.h"
#include "log/log.h"
#include "runtime/shutdown.h"

namespace vornd {

read_outcome read_reply_bytes(int sock, int timeout_seconds, char* buffer, std::size_t most,
                              std::size_t& got, int& error)
{
    got = 0;
    // Zero or a negative setting becomes one second, since poll would take a negative time-out as
    // no limit. The product is a long long so that a large setting cannot overflow: 3,000,000
    // seconds make 3,000,000,000 ms, which the call below cuts to INT_MAX.
    const long long wait_ms = (timeout_seconds > 0 ? timeout_seconds : 1) * 1000LL;
    pollfd p{sock, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, wait_ms > INT_MAX ? INT_MAX : static_cast<int>(wait_ms));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        error = errno;
        return read_outcome::wait_failed;
    }
    if (rc == 0) return read_outcome::timed_out;
    ssize_t n;
    do {
        // A length of 0 would make recv return 0, which is read below as the end of the stream; so
        // at least one byte is asked for, and `buffer` must have room for it.
        n = ::recv(sock, buffer, most > 0 ? most : 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        error = errno;
        return read_outcome::read_failed;
    }
    if (n == 0) return read_outcome::closed;
    got = static_cast<std::size_t>(n);
    return read_outcome::byte;
}

read_outcome read_reply_byte(int sock, int timeout_seconds, unsigned char& byte, int& error)
{
    std::size_t got;
    return read_reply_bytes(sock, timeout_seconds, reinterpret_cast<char*>(&byte), 1, got, error);
}

int send_request(int sock, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A send that takes nothing is turned into EPIPE; going round again could loop without
        // end.
        if (n <= 0) return n < 0 ? errno : EPIPE;
        // A send may take only part of the request; the rest goes out on the next turn.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

int reply_read_failure(read_outcome outcome, int error, const reply_failure_texts& texts)
{
    // Asked once, so the two lines of a read failure are logged together or not at all. The error
    // returned does not depend on it.
    const bool log = tunnel_failure_logged();
    switch (outcome) {
    case read_outcome::timed_out:
        if (log) write_log(4, "%s", texts.timed_out);
        return ETIMEDOUT;
    case read_outcome::wait_failed:
        if (log) write_log(4, "%s: %s", texts.wait_failed, system_error_text(error));
        return error;
    case read_outcome::read_failed:
        if (log) write_log(2, "%s: %s", texts.read_failed, system_error_text(error));
        if (log && texts.closed_after_read_failure) write_log(2, "%s", texts.closed);
        return error;
    case read_outcome::closed:
    // Not a failure; a caller that passes it gets the same result as for a closed stream.
    case read_outcome::byte:
        break;
    }
    if (log) write_log(2, "%s", texts.closed);
    return tunnel_refused;
}

bool tunnel_failure_logged()
{
    return !exit_flag;
}

}  // namespace vornd
