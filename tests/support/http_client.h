// SPDX-License-Identifier: GPL-2.0-or-later
// A minimal HTTP/1.1 client on loopback for the status listener's tests and
// benchmarks: one request per connection ("Connection: close"), the answer read to the
// end; a bare connection for crowds. Header-only; blocking; safe to use from several threads at once.
#pragma once
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "support/daemon_fixture.h"

namespace vornd::e2e {

struct http_answer {
    int status = 0;  // 0: no status line
    std::string head, body;
};

// Sends `request` whole on a new connection and reads the answer to the end.
inline http_answer http_exchange(int port, const std::string& request,
                                 std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    http_answer a;
    raw_peer peer;
    if (!peer.connect(port) || !peer.send_bytes(request)) return a;
    std::string all;
    auto deadline = steady::now() + limit;
    while (steady::now() < deadline) {
        pollfd p{peer.fd(), POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[8192];
        ssize_t n = ::recv(peer.fd(), buf, sizeof buf, 0);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    size_t end = all.find("\r\n\r\n");
    a.head = all.substr(0, end);
    if (end != std::string::npos) a.body = all.substr(end + 4);
    if (all.starts_with("HTTP/1.")) a.status = std::atoi(all.c_str() + 9);
    return a;
}

// A non-blocking connection to loopback `port` under way (it need not be accepted);
// -1 when the connect failed at once.
inline int begin_connect(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline http_answer http_get(int port, const std::string& path, const std::string& token = "",
                            const std::string& method = "GET")
{
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
    return http_exchange(port, request + "\r\n");
}

}  // namespace vornd::e2e
