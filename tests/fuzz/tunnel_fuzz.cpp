// SPDX-License-Identifier: GPL-2.0-or-later
// The tunnel's reply readers: the input is what a proxy and a SOCKS server answer,
// read by open_tunnel over a local stream. The first byte chooses the settings (HTTP
// proxy without an account, Basic or NTLM; SOCKS4, SOCKS5 with or without a user;
// proxy and SOCKS chained), the rest is the far end's byte stream, which ends where
// the input ends. The reply parsers also get the raw input on their own.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config_set.h"
#include "fuzz/scratch.h"
#include "log/log.h"
#include "net/base64.h"
#include "net/http_proxy.h"
#include "net/ntlm.h"
#include "net/socks.h"
#include "net/tunnel.h"
#include "runtime/threads.h"

using namespace vornd;

namespace {

config_set* cfg = nullptr;

struct tunnel_settings {
    const char* target;
    const char* proxy;
    const char* socks;
};

const tunnel_settings choices[] = {
    {"node.example:24554", "proxy:3128", ""},
    {"node.example:24554", "proxy:3128/user/pw", ""},
    {"node.example:24554", "proxy:3128/User/Password/computer/Domain", ""},
    {"127.0.0.1:24554", "", "socks:1080"},
    {"node.example:24554", "", "socks:1080/"},
    {"node.example:24554", "", "socks:1080/user/pw"},
    {"::1:24554", "", "socks/user"},
    {"node.example:24554", "proxy/User/Password/computer/Domain", "socks/user/pw"},
    {"127.0.0.1:2000", "proxy:3128/user", "socks"},
};

void parse_alone(std::string_view reply)
{
    (void)reply_accepted(reply);
    (void)masked_proxy_request(reply);
    bool valid;
    (void)reply_content_length(reply, valid);
    if (std::optional<std::string_view> text = reply_ntlm_challenge(reply)) {
        challenge_fault fault;
        (void)ntlm_server_challenge(base64_decode_prefix(*text), fault);
    }
    (void)socks5_reply_progress(reply);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_scratch();
    create_process_locks();
    set_log_params(0, fuzz::log_level(), "", {});
    cfg = new config_set;
    cfg->timeout = 1;
    cfg->oport = "24554";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 100000) return 0;
    const tunnel_settings& chosen = choices[data[0] % std::size(choices)];
    const std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);
    parse_alone(reply);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    int room = static_cast<int>(size) + 65536;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    std::size_t done = 0;
    while (done < reply.size()) {
        ssize_t n = ::send(fds[1], reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
    (void)open_tunnel(fds[0], chosen.target, *cfg, chosen.proxy, chosen.socks);
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
