// SPDX-License-Identifier: GPL-2.0-or-later
// The SOCKS part of a tunnel: SOCKS4, and SOCKS5 (RFC 1928) with no authentication or
// with the username/password method (RFC 1929). The request builders and the reply
// rules are pure, for the fuzz target and the tests; socks_connect speaks them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornd {

// The `socks` setting taken apart: the server, then the account after the first "/".
// A "/" selects SOCKS5, even with an empty account. A non-empty account is a user
// name, alone or followed by "/" and the password, and offers the username/password
// method.
struct socks_setting {
    std::string server;
    bool version5 = false;
    bool login = false;  // the account is not empty
    std::string user;
    std::string password;
};
socks_setting parse_socks_setting(std::string_view socks);

// A tunnel target "host:port" split at its last ":" (a port never holds one, an IPv6
// literal does). Without a ":", the port is `default_port`.
struct target_parts {
    std::string host;
    std::string port;
};
target_parts split_target(std::string_view target, std::string_view default_port);

// RFC 1929 and the SOCKS5 name field give one byte to each length.
inline constexpr std::size_t max_socks_field = 255;

// 4, 1, the port (high byte first), the IPv4 address, an empty user id: 9 bytes.
std::string socks4_request(const std::uint8_t address[4], std::uint16_t port);
// 5, the method count, the methods: 0 alone, or 0 and 2 when a user is given.
std::string socks5_greeting(const socks_setting& setting);
// 1, the user length, the user, the password length, the password. None when either
// is longer than max_socks_field.
std::optional<std::string> socks5_login_request(const socks_setting& setting);
// 5, 1, 0, then the destination: type 1 and 4 bytes for a dotted IPv4 literal, type 4
// and 16 bytes for an IPv6 literal, else type 3, the name length and the name; then
// the port. None when the name is longer than max_socks_field.
std::optional<std::string> socks5_connect_request(std::string_view host, std::uint16_t port);

// How far a SOCKS5 reply read so far has come.
enum class socks5_reply_state { incomplete, complete, bad_version, bad_address_type };
socks5_reply_state socks5_reply_progress(std::string_view reply);
// The log text of a SOCKS5 reply code other than 0.
std::string socks5_reply_text(unsigned code);

// Speaks the SOCKS part over `sock` (connected to the SOCKS server, directly or
// through a proxy) until the server has connected it to `target`. `oport` is the
// port of a target without one; each byte of a reply is waited for at most
// `timeout_seconds`. Gives 0, or the errno value to leave after logging the failure.
int socks_connect(int sock, std::string_view target, std::string_view socks,
                  std::string_view oport, int timeout_seconds);

}  // namespace vornd
