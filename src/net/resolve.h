// SPDX-License-Identifier: GPL-2.0-or-later
// Name resolution shared by every connection path: port texts, the entries of a node's
// host list, forward look-ups for TCP, numeric texts of socket addresses and address
// equality. All of it is safe to call from several threads at once.
#pragma once
#include <netdb.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/address.h"
#include "common/outcome.h"
#include "config/ports.h"

namespace vornd {

struct config_set;

inline constexpr std::size_t max_host_text = 254;
inline constexpr std::size_t max_numeric_host = 255;
// One entry of a host list.
struct host_entry {
    std::string host;           // at most 254 characters; the node's DNS name for "*"
    std::string port;           // a port text
    bool default_port = false;  // no port separator was given: port is `oport`
};

// Takes the n-th (from 1) entry of a host list, split at "," and ";" with the word
// rules. -1: there is no such entry; 0: its port is not valid; 1: `entry` is filled.
// A bracketed IPv6 literal is one host; otherwise the first ":" ends the host.
int get_host_entry(std::string_view list, int n, const ftn_address& node,
                   const domain_list& domains, std::string_view root_domain,
                   std::string_view oport, host_entry& entry);
int get_host_entry(std::string_view list, int n, const ftn_address& node,
                   const config_set& cfg, host_entry& entry);

// Walks a host list: from entry n on, takes the next entry that parses into `entry`,
// logging "%s: %i: error parsing host list" for each one passed over, and leaves n at
// the entry taken. False at the end of the list.
bool next_host_entry(std::string_view list, int& n, const ftn_address& node,
                     const config_set& cfg, host_entry& entry);
// The same with another port for entries that give none (`tls-oport` for TLS calls).
bool next_host_entry(std::string_view list, int& n, const ftn_address& node,
                     const config_set& cfg, std::string_view default_port, host_entry& entry);

// An owned result of getaddrinfo, walked in list order.
class resolved_addresses {
public:
    resolved_addresses() = default;
    ~resolved_addresses();
    resolved_addresses(resolved_addresses&& other) noexcept : head_(other.head_) { other.head_ = nullptr; }
    resolved_addresses& operator=(resolved_addresses&& other) noexcept;
    resolved_addresses(const resolved_addresses&) = delete;
    resolved_addresses& operator=(const resolved_addresses&) = delete;

    const addrinfo* first() const { return head_; }
    bool empty() const { return head_ == nullptr; }

    struct iterator {
        const addrinfo* at;
        const addrinfo& operator*() const { return *at; }
        const addrinfo* operator->() const { return at; }
        iterator& operator++() { at = at->ai_next; return *this; }
        bool operator==(const iterator& other) const { return at == other.at; }
    };
    iterator begin() const { return {head_}; }
    iterator end() const { return {nullptr}; }

private:
    friend outcome resolve_tcp(const char*, const char*, bool, int, resolved_addresses&);
    addrinfo* head_ = nullptr;
};

// A forward look-up of stream sockets over TCP. `host` or `service` may be null;
// `passive` asks for AI_PASSIVE; `family` is AF_UNSPEC, AF_INET or AF_INET6. A
// failure carries the resolver's error code (an EAI_ value, not errno) and its
// gai_strerror text; on failure `out` is empty.
outcome resolve_tcp(const char* host, const char* service, bool passive, int family,
                    resolved_addresses& out);

// Numeric host (at most 255 characters) and port (at most 80) texts of a socket
// address; either output may be null, and neither is changed on failure. A failure
// carries the resolver's error code and its text, as resolve_tcp's.
outcome numeric_address_text(const sockaddr* addr, socklen_t len, std::string* host,
                             std::string* port);
// "host:port" of a socket address, an IPv6 host in brackets ("[::]:24554"); "unknown"
// when it has no numeric form.
std::string socket_address_text(const sockaddr* addr, socklen_t len);
// The host name of a socket address (a name is required). A failure carries the
// resolver's code (EAI_NONAME: the address has no name) and its text.
outcome address_host_name(const sockaddr* addr, socklen_t len, std::string& name);

// 0 when the two addresses have the same family and host address (ports, flow and
// scope ignored); non-zero otherwise. An unsupported family logs
// "Unsupported address family: %d" at level 2.
int compare_addresses(const sockaddr* a, const sockaddr* b);

}  // namespace vornd
