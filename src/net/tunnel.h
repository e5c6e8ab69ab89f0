// Tunnels for outgoing calls: an HTTP proxy reached with CONNECT, a SOCKS server, or
// both chained, spoken over a socket already connected to the first hop.
#pragma once
#include <string>

namespace vornd {

struct config_set;

// Speaks the proxy protocols over `sock` until it carries a clean stream to `target`
// ("host:port"). 0 when the tunnel is open; non-zero on failure, with errno set to
// the socket error the caller records as the failed try.
int open_tunnel(int sock, const std::string& target, const config_set& cfg,
                const std::string& proxy, const std::string& socks);

}  // namespace vornd
