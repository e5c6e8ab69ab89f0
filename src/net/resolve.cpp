// SPDX-License-Identifier: GPL-2.0-or-later
#include "net/resolve.h"

#include <netinet/in.h>

#include <cstring>

#include "common/text.h"
#include "common/words.h"
#include "config/config_set.h"
#include "log/log.h"

// getaddrinfo and getnameinfo keep no shared results, so look-ups run in parallel
// without the resolver lock; the address lists belong to their callers.

namespace vornd {

// Converts between host lists, names and socket addresses with the system resolver.
// next_host_entry repeats get_host_entry until an entry parses, and the host and port it yields
// suit resolve_tcp. The address list that comes back belongs to one resolved_addresses object,
// which frees it here unless a move has emptied it. The other functions start from a sockaddr and
// give its text or name, or compare two of them. Resolver failures come back as outcomes carrying
// the getaddrinfo or getnameinfo code.
resolved_addresses::~resolved_addresses()
{
    if (head_) ::freeaddrinfo(head_);
}

resolved_addresses& resolved_addresses::operator=(resolved_addresses&& other) noexcept
{
    // Without this test a self-move would free the list and leave the object empty. Clearing the
    // source afterwards keeps freeaddrinfo from running twice on one list.
    if (this != &other) {
        if (head_) ::freeaddrinfo(head_);
        head_ = other.head_;
        other.head_ = nullptr;
    }
    return *this;
}

outcome resolve_tcp(const char* host, const char* service, bool passive, int family,
                    resolved_addresses& out)
{
    // The old list is freed before the look-up, so pointers into it are dead even when the look-up
    // fails.
    out = resolved_addresses();
    addrinfo hints{};
    hints.ai_family = family;
    // Left open, the socket type and protocol would make getaddrinfo repeat an address for each
    // kind of socket.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo* head = nullptr;
    int rc = ::getaddrinfo(host, service, &hints, &head);
    if (rc != 0) return outcome::failure(::gai_strerror(rc), rc);
    out.head_ = head;
    return outcome();
}

int get_host_entry(std::string_view list, int n, const ftn_address& node,
                   const domain_list& domains, std::string_view root_domain,
                   std::string_view oport, host_entry& entry)
{
    std::optional<std::string> word = get_word(list, n, 0, ",;", "");
    if (!word) return -1;
    std::string_view w = *word;

    std::string_view host = w;
    std::optional<std::string_view> port;
    // "[::1]:24555" gives host "::1" and port "24555": the colon is sought from the bracket on, so
    // those inside the address do not count. "[::1]" leaves the port unset. A "[" without "]" is
    // handled as a plain host.
    size_t close = w.find(']');
    if (!w.empty() && w.front() == '[' && close != std::string_view::npos) {
        host = w.substr(1, close - 1);
        size_t colon = w.find(':', close);
        if (colon != std::string_view::npos) port = w.substr(colon + 1);
    } else {
        size_t colon = w.find(':');
        if (colon != std::string_view::npos) {
            host = w.substr(0, colon);
            port = w.substr(colon + 1);
        }
    }

    entry = host_entry();
    if (host == "*")
        entry.host = ftn_address_dns_name(node, domains, root_domain);
    else
        entry.host = cut_text(host, max_host_text);

    // An unset port is not an empty one: "host:" sends an empty text to lookup_port instead of
    // taking oport. The host is already stored by then, so a result of 0 leaves a partly filled
    // entry.
    if (!port) {
        entry.port = std::string(oport);
        entry.default_port = true;
        return 1;
    }
    std::optional<std::string> checked = lookup_port(*port);
    if (!checked) return 0;
    entry.port = *checked;
    return 1;
}

int get_host_entry(std::string_view list, int n, const ftn_address& node,
                   const config_set& cfg, host_entry& entry)
{
    return get_host_entry(list, n, node, cfg.domains, cfg.root_domain, cfg.oport, entry);
}

outcome numeric_address_text(const sockaddr* addr, socklen_t len, std::string* host,
                             std::string* port)
{
    char host_buf[NI_MAXHOST];
    char port_buf[NI_MAXSERV];
    // A null buffer with size 0 tells getnameinfo to leave that part out. The numeric flags keep
    // it from querying a name server.
    int rc = ::getnameinfo(addr, len, host ? host_buf : nullptr, host ? sizeof host_buf : 0,
                           port ? port_buf : nullptr, port ? sizeof port_buf : 0,
                           NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) return outcome::failure(::gai_strerror(rc), rc);
    if (host) *host = cut_text(host_buf, max_numeric_host);
    if (port) *port = cut_text(port_buf, max_port_text);
    return outcome();
}

std::string socket_address_text(const sockaddr* addr, socklen_t len)
{
    std::string host, port;
    if (!numeric_address_text(addr, len, &host, &port)) return "unknown";
    if (addr->sa_family == AF_INET6) host = "[" + host + "]";
    return host + ":" + port;
}

outcome address_host_name(const sockaddr* addr, socklen_t len, std::string& name)
{
    char host_buf[NI_MAXHOST];
    // NI_NAMEREQD turns a missing name into an error; otherwise the numeric address would come
    // back as if it were a name.
    int rc = ::getnameinfo(addr, len, host_buf, sizeof host_buf, nullptr, 0, NI_NAMEREQD);
    if (rc != 0) return outcome::failure(::gai_strerror(rc), rc);
    name = cut_text(host_buf, max_numeric_host);
    return outcome();
}

int compare_addresses(const sockaddr* a, const sockaddr* b)
{
    // Only zero or non-zero has a meaning: the results give no order, so they cannot serve for
    // sorting.
    if (a->sa_family != b->sa_family) return int(a->sa_family) - int(b->sa_family);
    if (a->sa_family == AF_INET) {
        in_addr x, y;
        std::memcpy(&x, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, sizeof x);
        std::memcpy(&y, &reinterpret_cast<const sockaddr_in*>(b)->sin_addr, sizeof y);
        return x.s_addr == y.s_addr ? 0 : 1;
    }
    if (a->sa_family == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr,
                           sizeof(in6_addr)) == 0 ? 0 : 1;
    }
    write_log(2, "Unsupported address family: %d", int(a->sa_family));
    return 1;
}

bool next_host_entry(std::string_view list, int& n, const ftn_address& node,
                     const config_set& cfg, host_entry& entry)
{
    return next_host_entry(list, n, node, cfg, cfg.oport, entry);
}

bool next_host_entry(std::string_view list, int& n, const ftn_address& node,
                     const config_set& cfg, std::string_view default_port, host_entry& entry)
{
    // n moves only past entries with a bad port. If entry 1 is bad and entry 2 parses, n goes from
    // 1 to 2 and stays there, so the caller must raise it before the next call or it gets entry 2
    // again.
    for (;; ++n) {
        int rc = get_host_entry(list, n, node, cfg.domains, cfg.root_domain, default_port, entry);
        if (rc < 0) return false;
        if (rc > 0) return true;
        const std::string text(list);
        write_log(1, "%s: %i: error parsing host list", text.c_str(), n);
    }
}

}  // namespace vornd
