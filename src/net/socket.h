// SPDX-License-Identifier: GPL-2.0-or-later
// Socket helpers of the connection paths: close-on-exec stream sockets, a connect that
// a time-out bounds, non-blocking mode, sends that never raise SIGPIPE and waits with
// poll (descriptors may lie above any select limit).
#pragma once
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

#include "common/outcome.h"
#include "common/unique_fd.h"

namespace vornd {

// An owned socket descriptor, closed when it goes.
using unique_socket = unique_fd;

// socket(2) for TCP with close-on-exec; an empty holder on failure (errno set).
unique_socket open_tcp_socket(int family);

// Options of a listening socket before bind: SO_REUSEADDR, and IPV6_V6ONLY for an
// IPv6 socket so that the IPv4 and IPv6 wildcard addresses both bind. A failure
// carries the errno value and its system text.
outcome set_listen_options(int sock, int family);

// How many connections wait in the accept queue of the listening TCP socket `sock`
// (what TCP_INFO tells of a listening socket); -1 when the system does not say.
int listen_queue_length(int sock);

// Connects `sock` (blocking or not). With `timeout_seconds` above 0 the connect waits
// at most that long (ETIMEDOUT after it); 0 keeps the system's own time-out. A
// failure carries the errno value and its system text; the socket is left in the
// blocking mode it had.
outcome connect_socket(int sock, const sockaddr* addr, socklen_t len, int timeout_seconds);

// Switches the session socket to non-blocking mode. A failure is logged
// ("ioctlsocket (FIONBIO): %s", level 1) unless the process is shutting down; the
// caller goes on in either case.
void set_socket_nonblocking(int sock);

// send(2) with MSG_NOSIGNAL.
ssize_t send_socket(int sock, const void* data, size_t len);

// Waits for the socket to become readable and/or writable, at most `timeout_ms`
// milliseconds (negative: no limit). Gives the poll(2) result; `readable` and
// `writable` tell which were seen (an error or hang-up counts as both asked for).
int wait_socket(int sock, bool want_read, bool want_write, int timeout_ms, bool& readable,
                bool& writable);

}  // namespace vornd
