// SPDX-License-Identifier: GPL-2.0-or-later
#include "net/tunnel.h"

#include <cerrno>

#include "config/config_set.h"
#include "net/http_proxy.h"
#include "net/socks.h"

namespace vornd {

std::string connect_authority(std::string_view target)
{
    // Only a host that contains a colon is rebuilt: one with port 24554 gives "[host]:24554". Any
    // other target is returned exactly as it came.
    const target_parts parts = split_target(target, "");
    if (parts.host.find(':') == std::string::npos) return std::string(target);
    return "[" + parts.host + "]:" + parts.port;
}

std::string socks_server_authority(std::string_view socks)
{
    const socks_setting setting = parse_socks_setting(socks);
    // A colon in the server part counts as a port already given: "gate:1081" stays as it is,
    // "gate" becomes "gate:1080".
    if (setting.server.find(':') != std::string::npos) return setting.server;
    return setting.server + ":1080";
}

int open_tunnel(int sock, const std::string& target, const config_set& cfg,
                const std::string& proxy, const std::string& socks)
{
    int error = 0;
    if (!proxy.empty()) {
        const std::string connect_target =
            socks.empty() ? connect_authority(target) : socks_server_authority(socks);
        error = http_proxy_connect(sock, connect_target, proxy, cfg.timeout);
    }
    // Runs second because its bytes travel through the stream the proxy has opened; a failed
    // CONNECT skips it and keeps its own error.
    if (error == 0 && !socks.empty())
        error = socks_connect(sock, target, socks, cfg.oport, cfg.timeout);
    if (error == 0) return 0;
    errno = error;
    return 1;
}

}  // namespace vornd
