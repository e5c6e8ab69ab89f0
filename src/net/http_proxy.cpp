// SPDX-License-Identifier: GPL-2.0-or-later
#include "net/http_proxy.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "common/words.h"
#include "config/dump.h"
#include "host/errors.h"
#include "log/log.h"
#include "net/base64.h"
#include "net/tunnel_io.h"

namespace vornd {

namespace {

// Opens a tunnel through an HTTP proxy on a socket already connected to it. http_proxy_connect
// takes the setting apart, sends the first CONNECT and reads the headers of the reply. When the
// setting calls for NTLM and the reply holds a challenge, answer_ntlm_challenge sends a second
// CONNECT on the same connection and puts the new reply in place of the first, so one status test
// at the end serves both ways. The steps share the socket's read position: each must leave it
// exactly where the next reply, or the session, begins.
constexpr std::size_t max_setting = proxy_buffer_size - 1;
// A reply's headers are read into the buffer with room for the terminator and more.
constexpr std::size_t max_reply_headers = proxy_buffer_size - 2;
constexpr std::string_view authorization = "Proxy-Authorization: ";
// The first letter is left out so that the header matches with a capital or a small "a"; the rest
// must match exactly.
constexpr std::string_view ntlm_tail = "uthenticate: NTLM ";
constexpr std::string_view content_length = "Content-Length: ";

std::string request_line(std::string_view connect_target, int minor)
{
    return "CONNECT " + std::string(connect_target) + " HTTP/1." + std::to_string(minor) + "\r\n";
}

std::optional<std::string> fitting(std::string request)
{
    // The limit applies to the finished request: 1023 bytes pass, 1024 give none, and nothing is
    // ever cut to fit.
    if (request.size() > max_setting) return std::nullopt;
    return request;
}

std::string basic_credentials(std::string account)
{
    std::size_t slash = account.find('/');
    // Basic wants a colon between user and password, so "joe/secret" is encoded as "joe:secret".
    // An account without a slash is encoded as it stands.
    if (slash != std::string::npos) account[slash] = ':';
    return base64_encode(account);
}

bool ends_headers(std::string_view reply)
{
    return reply.ends_with("\r\n\r\n") || reply.ends_with("\n\n");
}

const reply_failure_texts proxy_read_texts = {
    "proxy timeout...", "proxy error", "Proxy error", "Connection closed by proxy...", false,
};

int proxy_read_failure(read_outcome outcome, int error)
{
    return reply_read_failure(outcome, error, proxy_read_texts);
}

// Reads the headers of one reply a byte at a time, leaving the body on the socket.
int read_proxy_reply(int sock, int timeout_seconds, std::string& reply)
{
    reply.clear();
    while (reply.size() < max_reply_headers) {
        unsigned char byte;
        int error = 0;
        read_outcome outcome = read_reply_byte(sock, timeout_seconds, byte, error);
        if (outcome != read_outcome::byte) return proxy_read_failure(outcome, error);
        reply += static_cast<char>(byte);
        // Tested before the loop looks at the length again, so headers of exactly 1022 bytes still
        // pass.
        if (ends_headers(reply)) return 0;
    }
    // What follows would reach the session as its first bytes.
    if (tunnel_failure_logged()) write_log(2, "Proxy reply headers longer than %zu bytes", max_reply_headers);
    return tunnel_refused;
}

// Reads and drops the body announced by the reply, stopping early when a read gives
// nothing.
int discard_reply_body(int sock, int timeout_seconds, std::string_view reply)
{
    bool valid = true;
    std::optional<unsigned long> length = reply_content_length(reply, valid);
    // A refused length leaves the body on the socket, so the connection cannot carry a second
    // request and the attempt ends here.
    if (!valid) {
        if (tunnel_failure_logged()) write_log(2, "Proxy reply body too long or its length garbled");
        return tunnel_refused;
    }
    char chunk[4096];
    // Without a Content-Length nothing is read. A body of 10000 bytes is asked for in pieces of at
    // most 4096, such as 4096, 4096 and 1808.
    for (unsigned long left = length.value_or(0); left > 0;) {
        std::size_t got = 0;
        int error = 0;
        if (read_reply_bytes(sock, timeout_seconds, chunk, std::min<unsigned long>(left, sizeof chunk), got,
                             error) != read_outcome::byte)
            break;
        left -= got;
    }
    // A body that breaks off early still gives 0: whether the connection holds is left to the send
    // and the read that follow.
    return 0;
}

int send_proxy_request(int sock, std::string_view request)
{
    if (int error = send_request(sock, request); error != 0) {
        if (tunnel_failure_logged()) write_log(4, "Send to proxy error: %s", system_error_text(error));
        return error;
    }
    // Masking has to come before escaping, because it finds the end of the credentials by the raw
    // line end.
    write_log(10, "sent proxy sockfd %d request: %s", sock,
              escape_text(masked_proxy_request(request), escape_controls).c_str());
    return 0;
}

int rejected(std::string_view reply)
{
    // The setting decides only whether the line is logged; the caller gets tunnel_refused either
    // way.
    if (tunnel_failure_logged())
        write_log(2, "Connection rejected by proxy (%s)",
                  escape_text(reply_status_line(reply), escape_controls).c_str());
    return tunnel_refused;
}

// The server challenge of the CHALLENGE message in `reply`, or none after a log line.
std::optional<ntlm_challenge> challenge_of(std::string_view text)
{
    const std::string message = base64_decode_prefix(text);
    challenge_fault fault;
    std::optional<ntlm_challenge> challenge = ntlm_server_challenge(message, fault);
    if (!challenge && tunnel_failure_logged()) {
        if (fault == challenge_fault::too_short)
            write_log(2, "NTLM challenge from proxy too short (%zu bytes)", message.size());
        else
            write_log(2, "NTLM challenge from proxy is not a challenge message");
    }
    return challenge;
}

// The second exchange of NTLM, after the proxy's challenge in `reply`. Leaves the
// proxy's last reply in `reply`.
int answer_ntlm_challenge(int sock, const proxy_setting& setting, std::string_view connect_target,
                          int timeout_seconds, std::string& reply)
{
    // Dereferenced without a test: the caller must have found the challenge text in this same
    // reply.
    const std::string text(*reply_ntlm_challenge(reply));
    std::optional<ntlm_challenge> challenge = challenge_of(text);
    if (!challenge) return tunnel_refused;
    // The body must be off the socket before the second request's reply is read, or its bytes
    // would be taken for the start of that reply's headers.
    if (int error = discard_reply_body(sock, timeout_seconds, reply); error != 0) return error;
    ntlm_request_fault fault;
    std::optional<std::string> request = ntlm_proxy_request(setting, connect_target, *challenge, fault);
    if (!request) {
        // The slash in front makes the account look like a setting with an empty server; substr
        // takes that first character off again.
        const std::string masked = masked_proxy("/" + setting.account).substr(1);
        write_log(2, "Invalid username/password/host/domain string (%s) %d", masked.c_str(),
                  fault == ntlm_request_fault::no_domain ? 3 : -1);
        // No reply of the proxy is to blame here, so the request line that could not be completed
        // is logged where its status line would stand.
        return rejected(request_line(connect_target, 1));
    }
    if (int error = send_proxy_request(sock, *request); error != 0) return error;
    return read_proxy_reply(sock, timeout_seconds, reply);
}

}  // namespace

proxy_setting parse_proxy_setting(std::string_view proxy)
{
    proxy = proxy.substr(0, max_setting);
    proxy_setting setting;
    std::size_t slash = proxy.find('/');
    setting.server = std::string(proxy.substr(0, slash));
    // With no slash the whole text has become the server. A slash at the very end names no
    // account, so auth stays none.
    if (slash == std::string_view::npos || slash + 1 == proxy.size()) return setting;
    setting.account = std::string(proxy.substr(slash + 1));
    // The slash behind the server is not counted: "px:80/joe/pw" has one inside the account and is
    // Basic, "px:80/joe/pw/host/dom" has three and is NTLM.
    const auto slashes = std::count(setting.account.begin(), setting.account.end(), '/');
    setting.auth = slashes >= 2 ? proxy_auth::ntlm : proxy_auth::basic;
    return setting;
}

std::optional<std::string> first_proxy_request(const proxy_setting& setting,
                                               std::string_view connect_target)
{
    // NTLM takes two requests over one connection, hence HTTP/1.1 and the keep-alive header below;
    // the other ways need one request and use HTTP/1.0.
    std::string request = request_line(connect_target, setting.auth == proxy_auth::ntlm ? 1 : 0);
    if (setting.auth == proxy_auth::ntlm) {
        const ntlm_account account = parse_ntlm_account(setting.account);
        request += "Connection: keep-alive\r\n";
        request += std::string(authorization) + "NTLM " +
                   base64_encode(ntlm_negotiate_message(account)) + "\r\n";
    } else if (setting.auth == proxy_auth::basic) {
        request += std::string(authorization) + "basic " + basic_credentials(setting.account) + "\r\n";
    }
    return fitting(request + "\r\n");
}

std::optional<std::string> ntlm_proxy_request(const proxy_setting& setting,
                                              std::string_view connect_target,
                                              const ntlm_challenge& challenge,
                                              ntlm_request_fault& fault)
{
    fault = ntlm_request_fault::none;
    const ntlm_account account = parse_ntlm_account(setting.account);
    // An account such as "joe/pw/host" gets through the first request and is stopped only here. An
    // empty last part counts as a field, so "joe/pw/host/" passes.
    if (account.fields < 4) {
        fault = ntlm_request_fault::no_domain;
        return std::nullopt;
    }
    std::optional<std::string> request =
        fitting(request_line(connect_target, 1) + std::string(authorization) + "NTLM " +
                base64_encode(ntlm_authenticate_message(account, challenge)) + "\r\n\r\n");
    if (!request) fault = ntlm_request_fault::too_long;
    return request;
}

std::string masked_proxy_request(std::string_view request)
{
    std::string out;
    for (;;) {
        std::size_t at = request.find(authorization);
        if (at == std::string_view::npos) break;
        std::size_t value = at + authorization.size();
        std::size_t scheme_end = request.find(' ', value);
        std::size_t line_end = request.find_first_of("\r\n", value);
        if (line_end == std::string_view::npos) line_end = request.size();
        // The scheme word stays readable: "basic am9l" becomes "basic ***". A value with no space
        // before its line end is replaced whole.
        std::size_t keep = scheme_end != std::string_view::npos && scheme_end < line_end ? scheme_end + 1
                                                                                          : value;
        out.append(request.substr(0, keep));
        out += "***";
        // Going on from the line end keeps the line break and the headers behind it, and lets a
        // further authorization header be masked as well.
        request.remove_prefix(line_end);
    }
    out.append(request);
    return out;
}

std::string reply_status_line(std::string_view reply)
{
    std::string_view line = reply.substr(0, reply.find('\n'));
    // The "\r" is dropped only when a "\n" followed it; if the line is as long as the reply, there
    // was no "\n" and it is kept.
    if (line.ends_with('\r') && line.size() < reply.size()) line.remove_suffix(1);
    return std::string(line);
}

bool reply_accepted(std::string_view reply)
{
    // The spaces keep a longer number such as 1200 from matching, and a 200 in a later header is
    // not looked at.
    return reply_status_line(reply).find(" 200 ") != std::string::npos;
}

std::optional<std::string_view> reply_ntlm_challenge(std::string_view reply)
{
    std::size_t at = reply.find(ntlm_tail);
    if (at == std::string_view::npos) return std::nullopt;
    // The view runs on to the end of the reply, later headers included; base64_decode_prefix finds
    // where the challenge stops. It points into the caller's text and must not outlive it.
    return reply.substr(at + ntlm_tail.size());
}

std::optional<unsigned long> reply_content_length(std::string_view reply, bool& valid)
{
    valid = true;
    std::size_t at = reply.find(content_length);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view digits = reply.substr(at + content_length.size());
    unsigned long value = 0;
    std::size_t n = 0;
    while (n < digits.size() && std::isdigit(static_cast<unsigned char>(digits[n]))) {
        value = value * 10 + static_cast<unsigned long>(digits[n] - '0');
        // Stopping at the first value over the limit keeps it at 655369 or less, so a long row of
        // digits cannot overflow.
        if (value > max_discarded_body) break;
        ++n;
    }
    // No digit at all is refused, while "0" is valid. Text behind the digits is ignored, so
    // "12\r\n" gives 12.
    valid = n > 0 && value <= max_discarded_body;
    return value;
}

int http_proxy_connect(int sock, std::string_view connect_target, std::string_view proxy,
                       int timeout_seconds)
{
    const proxy_setting setting = parse_proxy_setting(proxy);
    // Only the server is logged, since the rest of the setting holds the password.
    write_log(4, "connected to proxy %s", setting.server.c_str());
    std::optional<std::string> request = first_proxy_request(setting, connect_target);
    if (!request) {
        write_log(1, "Proxy request to %.*s longer than %zu bytes", static_cast<int>(connect_target.size()),
                  connect_target.data(), max_setting);
        return tunnel_refused;
    }
    if (int error = send_proxy_request(sock, *request); error != 0) return error;
    std::string reply;
    if (int error = read_proxy_reply(sock, timeout_seconds, reply); error != 0) return error;
    // If the proxy answers an NTLM setting without a challenge, the second exchange is skipped and
    // the first reply is judged as it stands.
    if (setting.auth == proxy_auth::ntlm && reply_ntlm_challenge(reply)) {
        if (int error = answer_ntlm_challenge(sock, setting, connect_target, timeout_seconds, reply);
            error != 0)
            return error;
    }
    return reply_accepted(reply) ? 0 : rejected(reply);
}

}  // namespace vornd
