// SPDX-License-Identifier: GPL-2.0-or-later
// Tunnels for outgoing calls: an HTTP proxy reached with CONNECT, a SOCKS server, or
// both chained, spoken over a socket already connected to the first hop.
#pragma once
#include <string>
#include <string_view>

namespace vornd {

struct config_set;

// Speaks the proxy protocols over the blocking socket `sock` until it carries a clean
// stream to `target` ("host:port"). When `proxy` is set, its CONNECT names the SOCKS
// server if `socks` is set too (":1080" added when it has no port), else the target;
// then, when `socks` is set, the SOCKS server is asked for the target on the same
// socket. Each byte of a reply waits at most the `timeout` setting.
//
// 0 when the tunnel is open. 1 on failure, logged, with errno set last to the error
// the caller records as the failed try: EACCES for a refusal or a protocol fault,
// ETIMEDOUT for silence, else the socket's own error.
int open_tunnel(int sock, const std::string& target, const config_set& cfg,
                const std::string& proxy, const std::string& socks);

// The text a CONNECT names for `target` ("host:port"): an IPv6 literal host goes in
// brackets.
std::string connect_authority(std::string_view target);
// The CONNECT target that reaches the SOCKS server of a `socks` setting: its server
// part, with ":1080" when it gives no port.
std::string socks_server_authority(std::string_view socks);

}  // namespace vornd
