// SPDX-License-Identifier: GPL-2.0-or-later
#include "net/transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "host/errors.h"
#include "net/tls.h"

namespace vornd {

// Moves bytes over a socket in the clear or, when `t.tls` is set, through its TLS connection. Both
// ways report by count and errno, so after EAGAIN a caller goes to transport_wait, and for other
// failures to transport_error_text.
ssize_t transport_recv(transport& t, void* data, size_t len)
{
    if (t.tls) return t.tls->read(data, len);
    return ::recv(t.fd, data, len, 0);
}

ssize_t transport_send(transport& t, const void* data, size_t len)
{
    if (t.tls) return t.tls->write(data, len);
    return ::send(t.fd, data, len, MSG_NOSIGNAL);
}

int transport_wait(transport& t, bool want_read, bool want_write, int timeout_ms,
                   bool& readable, bool& writable)
{
    readable = writable = false;
    short read_events = t.tls ? t.tls->read_events() : POLLIN;
    short write_events = t.tls ? t.tls->write_events() : POLLOUT;
    // Deciphered bytes raise no socket event, so the poll must not wait; its 0 then becomes 1
    // below.
    bool held_input = want_read && t.tls && t.tls->has_pending();
    short events = static_cast<short>((want_read ? read_events : 0) | (want_write ? write_events : 0));
    pollfd p{t.fd, events, 0};
    int rc = ::poll(&p, 1, held_input ? 0 : timeout_ms);
    if (rc > 0) {
        // Errors and hang-ups wake each wanted direction, so that the next call meets the failure.
        bool trouble = p.revents & (POLLERR | POLLHUP | POLLNVAL);
        readable = want_read && ((p.revents & read_events) || trouble);
        writable = want_write && ((p.revents & write_events) || trouble);
    }
    if (held_input) {
        readable = true;
        if (rc <= 0) rc = 1;
    }
    return rc;
}

const char* transport_error_text(const transport& t, int err)
{
    // The pointer refers into the connection's own string and must not outlive it.
    if (err == EPROTO && t.tls && !t.tls->reason().empty()) return t.tls->reason().c_str();
    return system_error_text(err);
}

}  // namespace vornd
