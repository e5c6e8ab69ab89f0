// SPDX-License-Identifier: GPL-2.0-or-later
#include "net/socks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "host/errors.h"
#include "log/log.h"
#include "net/resolve.h"
#include "net/tunnel_io.h"

namespace vornd {

namespace {

// Asks a SOCKS4 or SOCKS5 proxy, over a socket already connected to it, to open a connection to
// the target. socks_connect splits the setting and the target, and a "/" in the setting selects
// SOCKS5. The SOCKS4 path resolves the target itself and sends an IPv4 address; the SOCKS5 path
// agrees on a method, logs in if the proxy chooses that, and sends the name or address. Separate
// functions build the requests and judge the replies without touching the socket. The result is 0
// on success, otherwise tunnel_refused or the error of a failed send or read.
constexpr std::size_t max_setting = 1023;
constexpr unsigned char socks4_granted = 90;
constexpr unsigned char method_none = 0;
constexpr unsigned char method_login = 2;

// Writes the port high byte first, as both protocols need, from a value in host order: 24554 is
// 0x5FEA and goes out as 5F EA.
void put_port(std::string& out, std::uint16_t port)
{
    out += static_cast<char>(port >> 8);
    out += static_cast<char>(port & 0xFF);
}


const reply_failure_texts socks_read_texts = {
    "socks timeout...", "socks error", "socks error", "connection closed by socks server...", true,
};

int read_failure(read_outcome outcome, int error)
{
    return reply_read_failure(outcome, error, socks_read_texts);
}

// Reads exactly `count` bytes, one at a time.
int read_reply(int sock, int timeout_seconds, std::size_t count, std::string& reply)
{
    reply.clear();
    // Stopping exactly at `count` leaves whatever follows the reply in the socket for the session.
    // After a failure the reply may be short, so callers index it only when the result is 0.
    while (reply.size() < count) {
        unsigned char byte;
        int error = 0;
        read_outcome outcome = read_reply_byte(sock, timeout_seconds, byte, error);
        if (outcome != read_outcome::byte) return read_failure(outcome, error);
        reply += static_cast<char>(byte);
    }
    return 0;
}

int send_socks_request(int sock, std::string_view request)
{
    // A failed send is logged here, so callers just pass the error on.
    if (int error = send_request(sock, request); error != 0) {
        if (tunnel_failure_logged()) write_log(2, "socks error: %s", system_error_text(error));
        return error;
    }
    return 0;
}

int refused(int level, const char* text)
{
    // The test governs only the message; the refusal is returned either way.
    if (tunnel_failure_logged()) write_log(level, "%s", text);
    return tunnel_refused;
}

// Both callers look up before sending a request, so this failure comes from the local resolver and
// not from the proxy. Its message does not depend on tunnel_failure_logged.
int lookup_failed(const vornd::outcome& lookup)
{
    write_log(2, "getaddrinfo failed: %s (%d)", lookup.text().c_str(), lookup.code());
    return tunnel_refused;
}

// Where char is signed, a length byte of 200 would read as -56 without this cast. `at` must lie
// within the bytes.
unsigned char byte_at(std::string_view bytes, std::size_t at)
{
    return static_cast<unsigned char>(bytes[at]);
}

// ---- SOCKS4

int socks4_connect(int sock, const target_parts& target, std::string_view oport, int timeout_seconds)
{
    // A SOCKS4 request has room for four address bytes only, hence AF_INET. The look-up also turns
    // a service name in target.port into a number.
    resolved_addresses addresses;
    if (const vornd::outcome lookup = resolve_tcp(target.host.c_str(), target.port.c_str(), true, AF_INET, addresses);
        !lookup)
        return lookup_failed(lookup);
    for (const addrinfo& ai : addresses) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai.ai_addr);
        const std::uint16_t port = ntohs(sin->sin_port);
        std::uint8_t address[4];
        std::memcpy(address, &sin->sin_addr, sizeof address);
        std::string text;
        (void)numeric_address_text(ai.ai_addr, ai.ai_addrlen, &text, nullptr);  // an IPv4 address has one
        if (target.port == oport)
            write_log(4, "trying %s...", text.c_str());
        else
            write_log(4, "trying %s:%u...", text.c_str(), unsigned(port));
        if (int error = send_socks_request(sock, socks4_request(address, port)); error != 0) return error;
        std::string reply;
        // The reply has a fixed length of 8 bytes. Only the first two are examined, but the other
        // six must be read too, or they would be taken for session data.
        if (int error = read_reply(sock, timeout_seconds, 8, reply); error != 0) return error;
        if (byte_at(reply, 0) != 0) return refused(2, "Bad reply from socks server");
        if (byte_at(reply, 1) == socks4_granted) return 0;
        if (tunnel_failure_logged()) write_log(2, "connection rejected by socks4 server (%d)", int(byte_at(reply, 1)));
    }
    return tunnel_refused;
}

// ---- SOCKS5

int socks5_authenticate(int sock, const socks_setting& setting, int timeout_seconds)
{
    if (int error = send_socks_request(sock, socks5_greeting(setting)); error != 0) return error;
    std::string reply;
    int error = read_reply(sock, timeout_seconds, 2, reply);
    // Only a method offered can be spoken: GSSAPI (1) is never offered.
    const bool offered = error == 0 && (byte_at(reply, 1) == method_none ||
                                        (setting.login && byte_at(reply, 1) == method_login));
    // A failed read comes here as well, since `offered` looks at the reply only when error is 0.
    // Its own error code is then returned instead of tunnel_refused.
    if (!offered) {
        if (tunnel_failure_logged()) write_log(1, "Auth. method not supported by socks5 server");
        return error != 0 ? error : tunnel_refused;
    }
    const unsigned method = byte_at(reply, 1);
    write_log(6, "Socks5, Auth=%d", int(method));
    // With no login required the next bytes on the socket are already the connect request;
    // otherwise the login exchange must come first.
    if (method != method_login) return 0;

    std::optional<std::string> login = socks5_login_request(setting);
    if (!login) {
        write_log(1, "Socks5 user name or password longer than %zu characters", max_socks_field);
        return tunnel_refused;
    }
    if (int sent = send_socks_request(sock, *login); sent != 0) return sent;
    if (int got = read_reply(sock, timeout_seconds, 2, reply); got != 0) return got;
    // In the login reply the second byte is the status, and only 0 means accepted.
    if (byte_at(reply, 1) != 0) {
        if (tunnel_failure_logged())
            write_log(1, "Authentication failed (socks5 returns %02X%02X)", unsigned(byte_at(reply, 0)),
                      unsigned(byte_at(reply, 1)));
        return tunnel_refused;
    }
    return 0;
}

int read_socks5_reply(int sock, int timeout_seconds, std::string& reply)
{
    reply.clear();
    for (;;) {
        // The reply is judged again after each byte because its length is known only once the
        // address type, and for a name its length byte, have arrived.
        switch (socks5_reply_progress(reply)) {
        case socks5_reply_state::complete:
            return 0;
        case socks5_reply_state::bad_version:
        case socks5_reply_state::bad_address_type:
            return refused(2, "Bad reply from socks server");
        case socks5_reply_state::incomplete:
            break;
        }
        unsigned char byte;
        int error = 0;
        read_outcome outcome = read_reply_byte(sock, timeout_seconds, byte, error);
        if (outcome != read_outcome::byte) return read_failure(outcome, error);
        reply += static_cast<char>(byte);
    }
}

int socks5_connect(int sock, const socks_setting& setting, const target_parts& target,
                   int timeout_seconds)
{
    // With a null host this look-up serves only to turn the port text into a number. The target's
    // name is not resolved here but goes to the proxy as it is.
    resolved_addresses service;
    if (const vornd::outcome lookup = resolve_tcp(nullptr, target.port.c_str(), true, AF_INET, service); !lookup)
        return lookup_failed(lookup);
    // A successful getaddrinfo returns at least one address, so first() is not null, and the
    // AF_INET request makes the sockaddr_in cast fit.
    const std::uint16_t port = ntohs(reinterpret_cast<const sockaddr_in*>(service.first()->ai_addr)->sin_port);
    if (int error = socks5_authenticate(sock, setting, timeout_seconds); error != 0) return error;

    std::optional<std::string> request = socks5_connect_request(target.host, port);
    if (!request) {
        write_log(1, "Socks5 destination name longer than %zu characters", max_socks_field);
        return tunnel_refused;
    }
    if (int error = send_socks_request(sock, *request); error != 0) return error;
    std::string reply;
    if (int error = read_socks5_reply(sock, timeout_seconds, reply); error != 0) return error;
    // The complete state needs at least 7 bytes, so the reply code at index 1 is present.
    const unsigned code = byte_at(reply, 1);
    if (code == 0) return 0;
    return refused(2, socks5_reply_text(code).c_str());
}

}  // namespace

socks_setting parse_socks_setting(std::string_view socks)
{
    socks = socks.substr(0, max_setting);
    socks_setting setting;
    // Only the first two slashes separate: "proxy:1080/joe/a/b" gives server "proxy:1080", user
    // "joe" and password "a/b". "proxy:1080" alone means SOCKS4.
    std::size_t slash = socks.find('/');
    setting.server = std::string(socks.substr(0, slash));
    if (slash == std::string_view::npos) return setting;
    setting.version5 = true;
    std::string_view account = socks.substr(slash + 1);
    // "proxy:1080/" ends in an empty account, which selects SOCKS5 without a login.
    setting.login = !account.empty();
    std::size_t split = account.find('/');
    setting.user = std::string(account.substr(0, split));
    if (split != std::string_view::npos) setting.password = std::string(account.substr(split + 1));
    return setting;
}

target_parts split_target(std::string_view target, std::string_view default_port)
{
    // The last colon divides the target, so "example.org:24555" gives "example.org" and "24555";
    // default_port is used only when there is no colon.
    std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) return {std::string(target), std::string(default_port)};
    return {std::string(target.substr(0, colon)), std::string(target.substr(colon + 1))};
}

std::string socks4_request(const std::uint8_t address[4], std::uint16_t port)
{
    // The braces list the bytes themselves: this is 4 (version) followed by 1 (connect), whereas
    // parentheses would give four copies of the byte 1.
    std::string out{4, 1};
    put_port(out, port);
    out.append(reinterpret_cast<const char*>(address), 4);
    // This zero byte ends the user ID field, which is left empty; the server needs it to find the
    // end of the request.
    out += '\0';
    return out;
}

std::string socks5_greeting(const socks_setting& setting)
{
    // The second byte counts the methods after it. Login is offered only when the setting has an
    // account, and socks5_authenticate accepts the answer by the same condition.
    if (!setting.login) return std::string{5, 1, method_none};
    return std::string{5, 2, method_none, method_login};
}

std::optional<std::string> socks5_login_request(const socks_setting& setting)
{
    // Each length is sent as a single byte, so the sizes must be checked before the casts below,
    // which would cut a larger value silently.
    if (setting.user.size() > max_socks_field || setting.password.size() > max_socks_field)
        return std::nullopt;
    std::string out{1};
    out += static_cast<char>(setting.user.size());
    out += setting.user;
    out += static_cast<char>(setting.password.size());
    out += setting.password;
    return out;
}

std::optional<std::string> socks5_connect_request(std::string_view host, std::uint16_t port)
{
    std::string out{5, 1, 0};
    const std::string name(host);
    in_addr v4;
    in6_addr v6;
    // A leading digit is only a hint: "3com.example" passes it but fails inet_pton and goes out as
    // a name. inet_pton gives network byte order, so the four bytes are copied unchanged.
    if (!name.empty() && name[0] >= '0' && name[0] <= '9' && ::inet_pton(AF_INET, name.c_str(), &v4) == 1) {
        out += '\1';
        out.append(reinterpret_cast<const char*>(&v4), 4);
    } else if (name.find(':') != std::string::npos && ::inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
        out += '\4';
        out.append(reinterpret_cast<const char*>(&v6), 16);
    } else {
        // Only names have a limit, as their length travels in one byte; the address forms have
        // fixed sizes.
        if (name.size() > max_socks_field) return std::nullopt;
        out += '\3';
        out += static_cast<char>(name.size());
        out += name;
    }
    put_port(out, port);
    return out;
}

socks5_reply_state socks5_reply_progress(std::string_view reply)
{
    // Seven bytes is the shortest full reply, one with an empty name: 4 of header, 1 of length and
    // 2 of port. Waiting for them makes every index used below valid.
    if (reply.size() < 7) return socks5_reply_state::incomplete;
    if (byte_at(reply, 0) != 5) return socks5_reply_state::bad_version;
    std::size_t length;
    switch (byte_at(reply, 3)) {
    case 1: length = 10; break;
    // Header, length byte and port take 7 bytes, so an 11-character name makes 18. The fixed forms
    // are 4 + 4 + 2 = 10 for IPv4 and 4 + 16 + 2 = 22 for IPv6.
    case 3: length = 7 + byte_at(reply, 4); break;
    case 4: length = 22; break;
    default:
        // The length of an unknown address is unknown: what follows cannot be told
        // from the stream. A refusal needs no more.
        return byte_at(reply, 1) != 0 ? socks5_reply_state::complete : socks5_reply_state::bad_address_type;
    }
    return reply.size() >= length ? socks5_reply_state::complete : socks5_reply_state::incomplete;
}

std::string socks5_reply_text(unsigned code)
{
    static const char* const texts[] = {
        nullptr,
        "general SOCKS5 server failure",
        "connection not allowed by ruleset (socks5)",
        "Network unreachable (socks5)",
        "Host unreachable (socks5)",
        "Connection refused (socks5)",
        "TTL expired (socks5)",
        "Command not supported by socks5",
        "Address type not supported",
    };
    // The code is the index, and slot 0 is null because 0 means success. Codes 1 to 8 have a text;
    // 9 gives "Unknown reply (0x09) from socks5 server".
    if (code >= 1 && code < std::size(texts)) return texts[code];
    char text[64];
    std::snprintf(text, sizeof text, "Unknown reply (0x%02X) from socks5 server", code & 0xFF);
    return text;
}

int socks_connect(int sock, std::string_view target, std::string_view socks, std::string_view oport,
                  int timeout_seconds)
{
    const socks_setting setting = parse_socks_setting(socks);
    write_log(4, "connected to socks%c %s", setting.version5 ? '5' : '4', setting.server.c_str());
    // The port is settled before the protocols part, so both paths receive a target with oport
    // filled in where none was given.
    const target_parts parts = split_target(target, oport);
    if (!setting.version5) return socks4_connect(sock, parts, oport, timeout_seconds);
    return socks5_connect(sock, setting, parts, timeout_seconds);
}

}  // namespace vornd
