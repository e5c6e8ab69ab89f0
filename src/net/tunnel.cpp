#include "net/tunnel.h"

#include <cerrno>

#include "log/log.h"

namespace vornd {

// Until the proxy and SOCKS protocols are built in, no tunnel can be opened.
int open_tunnel(int, const std::string& target, const config_set&, const std::string&,
                const std::string&)
{
    write_log(1, "cannot open a tunnel to %s: proxy and socks are not supported", target.c_str());
    errno = EPROTONOSUPPORT;
    return 1;
}

}  // namespace vornd
