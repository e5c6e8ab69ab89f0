// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/netname.h"

#include <zlib.h>

#include <atomic>
#include <cstdio>

#include "common/clock.h"
#include "common/mask.h"
#include "common/text.h"
#include "common/words.h"
#include "protocol/session_state.h"

namespace vornd {

namespace {

constexpr size_t max_netname_length = 254;

// Eight hex digits that differ between the names one process hands out: a start from
// the clock and a random number, counted up from there.
uint32_t unique_number()
{
    static std::atomic<uint32_t> next{static_cast<uint32_t>(random_number())};
    return next.fetch_add(1, std::memory_order_relaxed);
}

std::string hex_name(uint32_t value, const char* ext)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08lx.%s", static_cast<unsigned long>(value), ext);
    return buf;
}

}  // namespace

void weekday_extension(std::string& name)
{
    static const char* const days[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.size() - dot - 1 != 3) return;
    char digit = name[dot + 1];
    if (digit < '0' || digit > '6' || name[dot + 2] != '#') return;
    name.replace(dot + 1, 2, days[digit - '0']);
}

std::string aso_arcmail_name(const std::string& name, uint64_t size)
{
    unsigned long zone, net, node, point;
    char ext[4] = {};
    if (std::sscanf(name.c_str(), "%lu.%lu.%lu.%lu.%3s", &zone, &net, &node, &point, ext) != 5)
        return {};
    const z_crc_t* table = get_crc_table();
    auto step = [table](uint32_t value, uint32_t v) {
        return static_cast<uint32_t>(table[(value ^ v) & 255]) ^ (value >> 8);
    };
    uint32_t v = step(static_cast<uint32_t>(zone), 0);
    v = step(static_cast<uint32_t>(net), v);
    v = step(static_cast<uint32_t>(node), v);
    v = step(static_cast<uint32_t>(point), v);
    // The size enters as a signed value: its shift carries the sign.
    auto s = static_cast<int32_t>(static_cast<uint32_t>(size));
    uint32_t h = static_cast<uint32_t>(table[(static_cast<uint32_t>(s) ^ v) & 255]) ^
                 static_cast<uint32_t>(s >> 8);
    return hex_name(h, ext);
}

std::string make_netname(const transfer_file& file, bool aso)
{
    if (file.kind == 'm') return hex_name(unique_number(), "pkt");
    if (file.kind == 'r') return hex_name(unique_number(), "req");
    // A status entry holds the name as it travelled: decode it before it is escaped.
    std::string name = cut_text(file.kind == 's' ? unescape_text(file.path) : std::string(base_name(file.path)),
                                max_netname_length);
    weekday_extension(name);
    if (aso && is_arcmail_name(name)) {
        std::string hashed = aso_arcmail_name(name, static_cast<uint64_t>(file.size));
        if (!hashed.empty()) name = hashed;
    }
    return cut_text(escape_text(name, escape_controls | escape_spaces), max_netname_length);
}

}  // namespace vornd
