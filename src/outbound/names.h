// SPDX-License-Identifier: GPL-2.0-or-later
// The names inside an outbound directory: which entries are per-node files, for which
// address, and what each extension means, and the names of a node's own files in each
// layout. Pure text work, no file system.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/address.h"

namespace vornd {

struct config_set;
struct domain_entry;

// What an outbound file is, by its extension.
enum class outbound_item_type { netmail, request, hold, flow, status, busy_flag, call_flag,
                                point_dir, other };

struct outbound_item {
    outbound_item_type type = outbound_item_type::other;
    char flavour = 0;  // as found for netmail and flow files; 'h' for requests and status
    char action = 0;   // 'd', 's' or 0
    char kind = 0;     // 'm', 'l', 'r', 's' or 0
};

// Classifies a three-character extension (compared ignoring case; the flavour letter
// keeps its case).
outbound_item classify_extension(std::string_view ext);

// A name of the normal layout: eight hexadecimal digits, ".", three characters none of
// which is ".". Gives the value of the digits, or none.
std::optional<unsigned long> parse_normal_name(std::string_view name);

// A name of the 4D layout: "zone.net.node.point." and three characters, all printable
// and not blank. Fills zone, net, node and point of `out` (the domain is left alone).
bool parse_4d_name(std::string_view name, ftn_address& out);

// The outbound name in each layout, from the domain's directory, base name and default
// zone; at most 259 characters.
std::string normal_outbound_name(const ftn_address& addr, const std::string& dir,
                                 const std::string& base, int default_zone);
std::string aso_outbound_name(const ftn_address& addr, const std::string& dir,
                              const std::string& base);

// The path of an address's files without extension, at most 259 characters; empty
// when the address's domain is not configured.
std::string outbound_name(const ftn_address& addr, const config_set& cfg);

// The same, from a domain entry (not an alias) and the layout flag.
std::string outbound_name(const ftn_address& addr, const domain_entry& domain, bool aso);

// The name of a node's short filebox directory, eight and two base-32 characters
// ("024SS001.00" for 2:5020/1).
std::string short_filebox_name(const ftn_address& addr);

// A base-32 digit of the short filebox name: 0-9, A-V, and Z for any other value.
char base32_digit(long value);

}  // namespace vornd
