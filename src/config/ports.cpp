// SPDX-License-Identifier: GPL-2.0-or-later
#include "config/ports.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include "common/text.h"
#include "host/ports.h"
#include "log/log.h"

namespace vornd {

// Screens port texts by value before the system's service look-up sees them, and tells loopback
// listening addresses from others. lookup_port runs the range check first, then the look-up, and
// falls back to a fixed number only for an empty text.
bool port_number_out_of_range(std::string_view text)
{
    // A text with a non-digit may be a service name, so it is left to the look-up.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    unsigned long value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Leaving at the first excess keeps a long digit string from overflowing.
        if (value > 65535) return true;
    }
    return value == 0;
}

std::optional<std::string> lookup_port(std::string_view text)
{
    std::string service = text.empty() ? std::string(default_service) : cut_text(text, max_port_text);
    if (port_number_out_of_range(service)) {
        write_log(1, "%s: incorrect port (outside 1-65535)", service.c_str());
        return std::nullopt;
    }
    int rc = find_tcp_service(service.c_str());
    if (rc == 0) return service;
    if (text.empty()) return std::string(default_port_number);
    write_log(1, "%s: incorrect port (getaddrinfo: %s)", service.c_str(), ::gai_strerror(rc));
    return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    const std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

}  // namespace vornd
