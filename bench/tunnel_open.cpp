// SPDX-License-Identifier: GPL-2.0-or-later
// The cost of opening a tunnel: open_tunnel over a local stream whose far end has
// already written the proxy's or SOCKS server's replies, for a CONNECT, a SOCKS5 login
// and an NTLM exchange that discards a 4 KiB error page. Replies are read a byte at a
// time (nothing behind a reply may be taken from the socket); the baseline reads the
// same bytes with one recv, the least any reader could do.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "config/config_set.h"
#include "log/log.h"
#include "net/base64.h"
#include "net/tunnel.h"
#include "runtime/threads.h"

using namespace vornd;

namespace {

constexpr int rounds = 2000;

struct scenario {
    const char* name;
    std::string reply;
    const char* proxy;
    const char* socks;
};

std::string ntlm_reply()
{
    std::string challenge("NTLMSSP\0\2\0\0\0", 12);
    challenge += std::string(12, '\0') + "\x01\x23\x45\x67\x89\xab\xcd\xef" + std::string(16, '\0');
    const std::string body(4096, 'x');
    return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " + base64_encode(challenge) +
           "\r\nContent-Length: 4096\r\n\r\n" + body + "HTTP/1.1 200 Connection established\r\n\r\n";
}

bool make_pair(int fds[2], const std::string& reply)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    return ::send(fds[1], reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
}

// Microseconds per open.
double time_tunnel(const scenario& s, const config_set& cfg)
{
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        int fds[2];
        if (!make_pair(fds, s.reply) || open_tunnel(fds[0], "10.1.2.3:24554", cfg, s.proxy, s.socks) != 0) {
            std::fprintf(stderr, "%s: tunnel failed\n", s.name);
            std::exit(1);
        }
        ::close(fds[0]);
        ::close(fds[1]);
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
}

double time_bulk_read(const scenario& s)
{
    std::string buffer(s.reply.size(), '\0');
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        int fds[2];
        if (!make_pair(fds, s.reply)) std::exit(1);
        std::size_t got = 0;
        while (got < buffer.size()) {
            ssize_t n = ::recv(fds[0], buffer.data() + got, buffer.size() - got, 0);
            if (n <= 0) std::exit(1);
            got += static_cast<std::size_t>(n);
        }
        ::close(fds[0]);
        ::close(fds[1]);
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
}

}  // namespace

int main()
{
    create_process_locks();
    set_log_params(0, 0, "", {});
    config_set cfg;
    cfg.timeout = 5;
    cfg.oport = "24554";
    const scenario scenarios[] = {
        {"http connect", "HTTP/1.0 200 Connection established\r\n\r\n", "proxy:3128", ""},
        {"socks5 login", std::string("\x05\x02\x01\x00\x05\x00\x00\x01\x0a\x01\x02\x03\x5f\xea", 14), "",
         "socks/user/password"},
        {"ntlm + 4 KiB body", ntlm_reply(), "proxy/User/Password/computer/Domain", ""},
    };
    for (const scenario& s : scenarios) {
        const double tunnel = time_tunnel(s, cfg);
        const double bulk = time_bulk_read(s);
        std::printf("tunnel open, %-18s %5zu reply bytes: %8.1f us per open (baseline one-recv read %6.1f us, x%.1f)\n",
                    s.name, s.reply.size(), tunnel, bulk, tunnel / bulk);
    }
    return 0;
}
