// SPDX-License-Identifier: GPL-2.0-or-later
#include "outbound/names.h"

#include <cctype>
#include <climits>
#include <cstdio>

#include "common/flavour.h"
#include "common/text.h"
#include "config/config_set.h"

namespace vornd {

namespace {

// Translates between addresses and outbound file names in both directions. classify_extension
// tells what a file is from its extension, and the two parse functions read the address part of a
// name in the normal and the 4D layout. The functions that build names write the same forms back,
// without an extension, and outbound_name picks the layout after resolving the domain. None of
// them touches the disk.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool same_nocase(char a, char b) {
    // The casts are needed because tolower is undefined for negative char values.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// Reads ext[1] and ext[2] unchecked; classify_extension makes sure of three characters first.
bool tail_is(std::string_view ext, const char* tail) {
    return same_nocase(ext[1], tail[0]) && same_nocase(ext[2], tail[1]);
}

// Compares case exactly, so a set must list both cases where both are allowed.
bool letter_in(char c, const char* set) {
    for (const char* p = set; *p; ++p)
        if (*p == c) return true;
    return false;
}

bool ext_is(std::string_view ext, const char* word) {
    return same_nocase(ext[0], word[0]) && tail_is(ext, word + 1);
}

// A run of decimal digits at `pos` that fits an int; advances `pos` past it.
bool read_decimal(std::string_view text, std::size_t& pos, int& value) {
    std::size_t start = pos;
    long long v = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        v = v * 10 + (text[pos] - '0');
        // Tested after every digit, so v stays far below the limit of long long however many
        // digits follow.
        if (v > INT_MAX) return false;
        ++pos;
    }
    if (pos == start) return false;
    value = static_cast<int>(v);
    return true;
}

}  // namespace

// The flavour letter keeps the case it was found in: "cut" is netmail of flavour 'c', "CUT" of
// flavour 'C'. An unknown extension gives a default item.
outbound_item classify_extension(std::string_view ext) {
    using t = outbound_item_type;
    if (ext.size() != 3) return {};
    if (tail_is(ext, "ut") && letter_in(ext[0], "icdohICDOH")) return {t::netmail, ext[0], 'd', 'm'};
    if (ext_is(ext, "req")) return {t::request, 'h', 's', 'r'};
    if (ext_is(ext, "hld")) return {t::hold, 0, 0, 0};
    if (tail_is(ext, "lo") && letter_in(ext[0], flow_flavours)) return {t::flow, ext[0], 'd', 'l'};
    if (ext_is(ext, "stc")) return {t::status, 'h', 0, 's'};
    if (ext_is(ext, "bsy")) return {t::busy_flag, 0, 0, 0};
    if (ext_is(ext, "csy")) return {t::call_flag, 0, 0, 0};
    if (ext_is(ext, "pnt")) return {t::point_dir, 0, 0, 0};
    return {};
}

// Reads eight hexadecimal digits, a dot and three more characters. "139c0001.cut" gives
// 0x139c0001: net 0x139c (5020) in the upper 16 bits, node 1 in the lower.
std::optional<unsigned long> parse_normal_name(std::string_view name) {
    if (name.size() != 12 || name[8] != '.') return std::nullopt;
    unsigned long value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        if (!is_hex(name[i])) return std::nullopt;
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
        value = value * 16 + static_cast<unsigned long>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    // A second dot in the last three characters means that they are no extension.
    for (std::size_t i = 9; i < 12; ++i)
        if (name[i] == '.') return std::nullopt;
    return value;
}

// "2.5020.1.0.cut" gives 2:5020/1.0. `out` is written only on success, and its domain is left as
// it was.
bool parse_4d_name(std::string_view name, ftn_address& out) {
    for (char c : name)
        if (!std::isgraph(static_cast<unsigned char>(c))) return false;
    int parts[4];
    std::size_t pos = 0;
    for (int& part : parts) {
        if (!read_decimal(name, pos, part)) return false;
        if (pos >= name.size() || name[pos] != '.') return false;
        ++pos;
    }
    // After the fourth dot exactly the three characters of the extension must remain; which ones
    // is not checked here.
    if (name.size() - pos != 3) return false;
    out.zone = parts[0];
    out.net = parts[1];
    out.node = parts[2];
    out.point = parts[3];
    return true;
}

// For 2:5020/1.5 with dir "/var", base "out" and default zone 1 this gives
// "/var/out.002/139c0001.pnt/00000005". In the default zone ".002" is left out, and for point 0
// everything from ".pnt" on.
std::string normal_outbound_name(const ftn_address& addr, const std::string& dir,
                                 const std::string& base, int default_zone) {
    std::string name = dir + "/" + base;
    char buf[64];
    if (addr.zone != default_zone) {
        std::snprintf(buf, sizeof buf, ".%03x", static_cast<unsigned>(addr.zone));
        name += buf;
    }
    std::snprintf(buf, sizeof buf, "/%04x%04x", static_cast<unsigned>(addr.net),
                  static_cast<unsigned>(addr.node));
    name += buf;
    if (addr.point != 0) {
        std::snprintf(buf, sizeof buf, ".pnt/%08x", static_cast<unsigned>(addr.point));
        name += buf;
    }
    return cut_text(name, max_path_length);
}

// All four numbers are written, a point of 0 too, since parse_4d_name requires four:
// "/var/out/2.5020.1.0".
std::string aso_outbound_name(const ftn_address& addr, const std::string& dir,
                              const std::string& base) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "/%u.%u.%u.%u", static_cast<unsigned>(addr.zone),
                  static_cast<unsigned>(addr.net), static_cast<unsigned>(addr.node),
                  static_cast<unsigned>(addr.point));
    return cut_text(dir + "/" + base + buf, max_path_length);
}

// 10 to 31 become 'A' to 'V', so 'Z' is no real digit and marks a value that does not fit.
char base32_digit(long value) {
    if (value >= 0 && value <= 9) return static_cast<char>('0' + value);
    if (value >= 10 && value <= 31) return static_cast<char>('A' + value - 10);
    return 'Z';
}

// Two digits for the zone, three each for net and node. Net 5020 is 4, 28, 28, so "4SS". The
// leading digits are not reduced, so a net of 32768 or more shows 'Z' there.
std::string short_filebox_name(const ftn_address& a) {
    const long digits[] = {a.zone / 32,         a.zone % 32, a.net / 1024,
                           (a.net / 32) % 32,   a.net % 32,  a.node / 1024,
                           (a.node / 32) % 32,  a.node % 32};
    std::string name;
    for (long d : digits) name += base32_digit(d);
    name += '.';
    name += base32_digit(a.point / 32);
    name += base32_digit(a.point % 32);
    return name;
}

std::string outbound_name(const ftn_address& addr, const domain_entry& domain, bool aso) {
    if (aso) return aso_outbound_name(addr, domain.outbound_dir, domain.outbound_base);
    return normal_outbound_name(addr, domain.outbound_dir, domain.outbound_base,
                                domain.default_zone);
}

std::string outbound_name(const ftn_address& addr, const config_set& cfg) {
    const domain_entry* domain = find_domain(addr.domain, cfg.domains);
    // An alias is followed one step only; if the domain it names is not found, the result is empty
    // as for an unknown domain.
    if (domain && domain->is_alias()) domain = find_domain(domain->alias_for, cfg.domains);
    if (!domain) return {};
    return outbound_name(addr, *domain, cfg.aso);
}

}  // namespace vornd
