#include "config/ports.h"

#include <netdb.h>

#include "common/text.h"
#include "host/ports.h"
#include "log/log.h"

namespace vornd {

std::optional<std::string> lookup_port(std::string_view text)
{
    std::string service = text.empty() ? std::string(default_service) : cut_text(text, max_port_text);
    int rc = find_tcp_service(service.c_str());
    if (rc == 0) return service;
    if (text.empty()) return std::string(default_port_number);
    write_log(1, "%s: incorrect port (getaddrinfo: %s)", service.c_str(), ::gai_strerror(rc));
    return std::nullopt;
}

}  // namespace vornd
