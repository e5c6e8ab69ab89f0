// SPDX-License-Identifier: GPL-2.0-or-later
// FTN addresses (zone:net/node.point@domain) and the configured FTN domains: the one
// text grammar, the one order, completion from the own addresses, the domain that
// serves a zone and the DNS name of a node. Nothing else parses or prints an address.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornd {

inline constexpr std::size_t max_domain_length = 32;
inline constexpr std::size_t max_dns_name_length = 254;

// -1 marks a part that was not given; point is 0 for a node itself.
struct ftn_address {
    std::string domain;  // at most 32 characters; empty when not known
    int zone = -1;
    int net = -1;
    int node = -1;
    int point = 0;
};

// One `domain` line. An alias has no outbound, zone or DNS root of its own.
struct domain_entry {
    std::string name;          // as written, cut to 32 characters
    std::string outbound_dir;  // "." when the path had no directory part
    std::string outbound_base; // last path component, no extension
    int default_zone = 0;
    std::string dns_root;      // empty: none
    std::string alias_for;     // name of the aliased domain; empty for a plain domain
    bool is_alias() const { return !alias_for.empty(); }
};

using domain_list = std::vector<domain_entry>;
using address_list = std::vector<ftn_address>;

// The text forms zone:net/node[.point][@domain], net/node[.point], node[.point],
// /node[.point] and .point. The domain takes the configured spelling (or the aliased
// domain's name). Never logs; a null text fails.
std::optional<ftn_address> parse_ftn_address(std::string_view text, const domain_list& domains);
std::optional<ftn_address> parse_ftn_address(const char* text, const domain_list& domains);

// force_point prints ".0" for a node (the full 5D form used for masks and M_ADR).
std::string format_ftn_address(const ftn_address& addr, bool force_point = false);

// Fills the missing zone, net, node and domain from the domains and the main (first)
// own address. False, changing nothing, without any own address. `domain_guessed` (when
// given) tells whether the domain was the fallback of domain_for_zone.
bool expand_ftn_address(ftn_address& addr, const address_list& own, const domain_list& domains,
                        bool* domain_guessed = nullptr);

// Domain (ignoring case), then zone, net, node, point. Null sorts first.
int compare_ftn_address(const ftn_address* a, const ftn_address* b);
int compare_ftn_address(const ftn_address& a, const ftn_address& b);
inline bool operator==(const ftn_address& a, const ftn_address& b) { return compare_ftn_address(a, b) == 0; }
inline bool operator<(const ftn_address& a, const ftn_address& b) { return compare_ftn_address(a, b) < 0; }

// Case-insensitive lookup by name; null when not configured.
const domain_entry* find_domain(std::string_view name, const domain_list& domains);

// The name of the domain serving a zone: a domain with that default zone, else the
// domain of an own address in the zone. Never fails: without either it gives the main
// address's domain (or the first domain's) and sets `guessed` (when given).
std::string domain_for_zone(int zone, const address_list& own, const domain_list& domains,
                            bool* guessed = nullptr);

// True when any own address in its 5D form matches the mask (ignoring case).
bool match_own_address(std::string_view mask, const address_list& own);

// "p%i.f%i.n%i.z%i." (or without the point part) plus the domain's DNS root or
// root_domain; at most 254 characters.
std::string ftn_address_dns_name(const ftn_address& addr, const domain_list& domains,
                                 std::string_view root_domain);

// The `domain` keyword: args are the words after the keyword. Appends the entry and
// gives 0, or gives -1 with the configuration error message in `error`.
int add_domain(const std::vector<std::string>& args, domain_list& domains, std::string& error);

}  // namespace vornd
