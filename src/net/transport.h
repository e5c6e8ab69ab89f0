// SPDX-License-Identifier: GPL-2.0-or-later
// The byte stream under a session: a plain socket, or a TLS connection over it. The
// frame layer reads and writes only through here, and the session loop waits only
// through here, so that both kinds behave alike: non-blocking calls, poll waits with
// the session's time-out, and the exit routine's shutdown of the socket waking them.
//
// A transport is a small value naming what it does not own: the socket belongs to the
// caller of the session, the TLS connection to whoever made it. One session thread
// uses it at a time.
#pragma once
#include <sys/types.h>

#include <cstddef>

namespace vornd {

class tls_connection;

struct transport {
    int fd = -1;
    tls_connection* tls = nullptr;  // null: the plain socket
};

inline transport plain_transport(int fd) { return transport{fd, nullptr}; }

// Reads up to `len` bytes: the count, 0 when the peer closed the stream, or -1 with
// errno (EAGAIN or EWOULDBLOCK: nothing to read now).
ssize_t transport_recv(transport& t, void* data, size_t len);

// Writes up to `len` bytes, never raising SIGPIPE: the count taken, or -1 with errno
// (EAGAIN or EWOULDBLOCK: no room now). After a write that would block, the next
// call must offer the same bytes again.
ssize_t transport_send(transport& t, const void* data, size_t len);

// Waits until a read or a write can make progress, at most `timeout_ms` (negative: no
// limit). Gives the poll(2) result (above 0 when something is ready) and which of
// the two asked for can go on; an error or hang-up of the socket counts as both.
// Input the TLS layer already holds is ready at once.
int transport_wait(transport& t, bool want_read, bool want_write, int timeout_ms,
                   bool& readable, bool& writable);

// The text for the log of an errno value a call above gave: the TLS reason for a
// TLS protocol failure, else the system's text.
const char* transport_error_text(const transport& t, int err);

}  // namespace vornd
