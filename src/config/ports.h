// SPDX-License-Identifier: GPL-2.0-or-later
// Port texts as the configuration and the host lists give them: a service name or a
// decimal number, checked against the system's services. Safe from any thread.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vornd {

inline constexpr std::size_t max_port_text = 80;
inline constexpr const char default_service[] = "vornp";
inline constexpr const char default_port_number[] = "24554";

// True for a text of decimal digits whose value is not a port (0, or above 65535);
// the system's look-up would take it and listen or call on another port.
bool port_number_out_of_range(std::string_view text);

// Checks a port text (a service name or a decimal number) and gives the text to keep:
// the text itself, "vornp" for an empty text when the service database knows it, else
// "24554". An unknown non-empty text logs "%s: incorrect port (getaddrinfo: %s)" at
// level 1 and gives none; a number outside 1-65535 logs "%s: incorrect port (outside
// 1-65535)" and gives none.
std::optional<std::string> lookup_port(std::string_view text);

// Whether a listening address keeps a socket to this host alone: "localhost", an IPv4
// literal in 127.0.0.0/8 or the IPv6 literal ::1. Any other name, and the empty text
// (every address), is not.
bool is_loopback_host(std::string_view host);

}  // namespace vornd
