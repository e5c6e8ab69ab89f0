// SPDX-License-Identifier: GPL-2.0-or-later
#include "net/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>

#include "host/errors.h"
#include "log/log.h"
#include "runtime/shutdown.h"

namespace vornd {

// Wraps the TCP socket calls for creating, preparing, connecting, sending and waiting. The connect
// path has the most steps: connect_socket calls connect_error, which starts the connect and, if it
// is still going on, lets finish_connect poll for its end and fetch the result with
// pending_socket_error. These helpers pass errno values, 0 for success, and system_outcome turns
// them into an outcome for the caller. Functions given a descriptor leave it open, even on
// failure.
unique_socket open_tcp_socket(int family)
{
    return unique_socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
}

namespace {

// An errno value as an outcome with the system's text.
outcome system_outcome(int err)
{
    return err == 0 ? outcome() : outcome::failure(system_error_text(err), err);
}

}  // namespace

outcome set_listen_options(int sock, int family)
{
    int on = 1;
    if (::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return system_outcome(errno);
    if (family == AF_INET6 && ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        return system_outcome(errno);
    return outcome();
}

int listen_queue_length(int sock)
{
    // For a listening socket the kernel reports the accept queue's length in
    // tcpi_unacked and its limit in tcpi_sacked.
    tcp_info info{};
    socklen_t len = sizeof info;
    // Outside the listening state tcpi_unacked counts unacknowledged segments, so such a socket
    // gives -1 instead of a false queue length.
    if (::getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != TCP_LISTEN)
        return -1;
    return static_cast<int>(info.tcpi_unacked);
}

namespace {

int pending_socket_error(int sock)
{
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so a connect's result can be fetched only once.
    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

// Waits for a connect in progress to finish, at most `timeout_ms` (negative: as long
// as it takes).
int finish_connect(int sock, int timeout_ms)
{
    using clock = std::chrono::steady_clock;
    // The deadline is fixed once, so signals do not lengthen the wait: with 5000 ms and an
    // interruption after 2000, the next poll gets about 3000. A negative time-out never looks at
    // it.
    auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            // The cast drops fractions, so less than 1 ms left counts as expired. This also keeps
            // a negative value from poll, which would wait without limit.
            if (left.count() <= 0) return ETIMEDOUT;
            wait_ms = static_cast<int>(left.count());
        }
        pollfd p{sock, POLLOUT, 0};
        int rc = ::poll(&p, 1, wait_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (rc == 0) return ETIMEDOUT;
        // Poll wakes for a failed connect as well as a finished one, so only SO_ERROR tells them
        // apart.
        return pending_socket_error(sock);
    }
}

// connect_socket's work: 0 or an errno value.
int connect_error(int sock, const sockaddr* addr, socklen_t len, int timeout_seconds)
{
    if (timeout_seconds <= 0) {
        if (::connect(sock, addr, len) == 0) return 0;
        if (errno != EINTR) return errno;
        // An interrupted blocking connect goes on in the background.
        return finish_connect(sock, -1);
    }
    int flags = ::fcntl(sock, F_GETFL);
    if (flags < 0) return errno;
    bool was_blocking = !(flags & O_NONBLOCK);
    // In non-blocking mode connect returns at once with EINPROGRESS, which lets poll bound the
    // wait.
    if (was_blocking && ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    int err = 0;
    if (::connect(sock, addr, len) != 0) {
        err = errno;
        // An interrupted connect is waited for, not repeated, since a second call would fail with
        // EALREADY. The product is formed in long long and capped: 3,000,000 seconds would be
        // 3,000,000,000 ms, above the INT_MAX of a 32-bit int.
        if (err == EINPROGRESS || err == EINTR)
            err = finish_connect(sock, static_cast<int>(std::min<long long>(timeout_seconds * 1000LL, INT_MAX)));
    }
    // Runs after success and failure alike; err was saved earlier because this call may overwrite
    // errno.
    if (was_blocking) ::fcntl(sock, F_SETFL, flags);
    return err;
}

}  // namespace

outcome connect_socket(int sock, const sockaddr* addr, socklen_t len, int timeout_seconds)
{
    return system_outcome(connect_error(sock, addr, len, timeout_seconds));
}

void set_socket_nonblocking(int sock)
{
    int on = 1;
    if (::ioctl(sock, FIONBIO, &on) != 0 && !exit_flag)
        write_log(1, "ioctlsocket (FIONBIO): %s", system_error_text(errno));
}

ssize_t send_socket(int sock, const void* data, size_t len)
{
    return ::send(sock, data, len, MSG_NOSIGNAL);
}

int wait_socket(int sock, bool want_read, bool want_write, int timeout_ms, bool& readable,
                bool& writable)
{
    pollfd p{sock, static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)), 0};
    readable = writable = false;
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc > 0) {
        // Poll reports these conditions unasked. Counting them as ready lets the caller's next
        // read or write meet the actual error instead of waiting on.
        bool trouble = p.revents & (POLLERR | POLLHUP | POLLNVAL);
        readable = want_read && ((p.revents & POLLIN) || trouble);
        writable = want_write && ((p.revents & POLLOUT) || trouble);
    }
    return rc;
}

}  // namespace vornd
