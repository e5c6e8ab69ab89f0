// SPDX-License-Identifier: GPL-2.0-or-later
// The HTTP proxy part of a tunnel: CONNECT without authentication, with Basic, or
// with NTLM, and the proxy's replies. The requests and the reply rules are fixed
// byte for byte by what proxies expect of this daemon; the parsers below are pure so
// that the fuzz target and the tests reach them directly.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/ntlm.h"

namespace vornd {

enum class proxy_auth { none, basic, ntlm };

// The `proxy` setting taken apart: the server, then the account after the first "/".
// No account: no authentication; one "/" at most inside it: Basic; two or more: NTLM.
struct proxy_setting {
    std::string server;
    std::string account;
    proxy_auth auth = proxy_auth::none;
};
proxy_setting parse_proxy_setting(std::string_view proxy);

// The room of one request or reply, terminator included.
inline constexpr std::size_t proxy_buffer_size = 1024;

// The first request: "CONNECT <target> HTTP/1.<minor>", the authentication headers
// and the empty line. None when it would not fit in proxy_buffer_size - 1 bytes.
std::optional<std::string> first_proxy_request(const proxy_setting& setting,
                                               std::string_view connect_target);
// The second request of the NTLM exchange: the AUTHENTICATE message answering
// `challenge`. None when it cannot be built; `fault` then says why.
enum class ntlm_request_fault { none, no_domain, too_long };
std::optional<std::string> ntlm_proxy_request(const proxy_setting& setting,
                                              std::string_view connect_target,
                                              const ntlm_challenge& challenge,
                                              ntlm_request_fault& fault);

// A request as the detailed log shows it: every Proxy-Authorization value after its
// scheme word replaced by "***".
std::string masked_proxy_request(std::string_view request);

// The first line of a reply, without its "\r\n" or "\n".
std::string reply_status_line(std::string_view reply);
// The proxy accepted the CONNECT: the status line holds " 200 ".
bool reply_accepted(std::string_view reply);
// The Base64 text after "uthenticate: NTLM " (the Proxy-Authenticate header that
// names NTLM), or none.
std::optional<std::string_view> reply_ntlm_challenge(std::string_view reply);
// The value of "Content-Length: ": none without the header; `valid` false when the
// value is not a decimal number of at most max_discarded_body bytes.
inline constexpr unsigned long max_discarded_body = 65536;
std::optional<unsigned long> reply_content_length(std::string_view reply, bool& valid);

// Speaks the HTTP proxy part over `sock`, connected to the proxy named by `proxy`,
// until the proxy has accepted a CONNECT to `connect_target` ("host:port"). A reply's
// headers end at the first "\r\n\r\n" or "\n\n" and must do so within 1022 bytes;
// each byte is waited for at most `timeout_seconds`, and nothing behind the headers
// is read but an NTLM challenge's body. Gives 0, or the errno value to leave for the
// caller after logging the failure.
int http_proxy_connect(int sock, std::string_view connect_target, std::string_view proxy,
                       int timeout_seconds);

}  // namespace vornd
