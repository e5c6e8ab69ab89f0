// SPDX-License-Identifier: GPL-2.0-or-later
// Connected socket pairs for tests: a TCP connection over the loopback interface, or
// a local stream pair; both ends are closed when the pair goes.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace vornd::test {

struct socket_pair {
    int a = -1;  // the side under test
    int b = -1;  // the peer
    socket_pair() = default;
    socket_pair(const socket_pair&) = delete;
    socket_pair& operator=(const socket_pair&) = delete;
    ~socket_pair() { close_a(); close_b(); }
    void close_a() { if (a >= 0) ::close(a); a = -1; }
    void close_b() { if (b >= 0) ::close(b); b = -1; }
};

// A TCP connection on 127.0.0.1 (or ::1 with v6): `a` the connecting end.
inline bool make_tcp_pair(socket_pair& p, bool v6 = false)
{
    int family = v6 ? AF_INET6 : AF_INET;
    int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    sockaddr_storage addr{};
    socklen_t len;
    if (v6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&addr);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = in6addr_loopback;
        len = sizeof *sin6;
    } else {
        auto* sin = reinterpret_cast<sockaddr_in*>(&addr);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *sin;
    }
    bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
              ::listen(listener, 1) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (ok) {
        p.a = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok = p.a >= 0 && ::connect(p.a, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    }
    if (ok) {
        p.b = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ok = p.b >= 0;
    }
    ::close(listener);
    return ok;
}

inline bool make_local_pair(socket_pair& p)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    p.a = fds[0];
    p.b = fds[1];
    return true;
}

// Writes all of `bytes` to a blocking socket.
inline bool write_all(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t rc = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (rc <= 0) return false;
        done += static_cast<size_t>(rc);
    }
    return true;
}

// Reads exactly n bytes from a blocking socket (fewer at the end of the stream).
inline std::string read_exact(int fd, size_t n)
{
    std::string out(n, '\0');
    size_t done = 0;
    while (done < n) {
        ssize_t rc = ::recv(fd, out.data() + done, n - done, 0);
        if (rc <= 0) break;
        done += static_cast<size_t>(rc);
    }
    out.resize(done);
    return out;
}

// A message frame as it travels: header, type byte, text.
inline std::string message_frame(int type, const std::string& text)
{
    size_t n = text.size() + 1;
    std::string f;
    f += static_cast<char>(0x80 | (n >> 8));
    f += static_cast<char>(n & 0xFF);
    f += static_cast<char>(type);
    return f + text;
}

}  // namespace vornd::test
