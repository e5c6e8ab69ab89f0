// SPDX-License-Identifier: GPL-2.0-or-later
// The packet-header reader: any 58 bytes are read; what was read is written back into
// a copy, which must then read the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/packet_header.h"

using namespace vornd;

namespace {

bool same(const packet_addresses& a, const packet_addresses& b)
{
    return a.orig_zone == b.orig_zone && a.orig_net == b.orig_net && a.orig_node == b.orig_node &&
           a.orig_point == b.orig_point && a.dest_zone == b.dest_zone && a.dest_net == b.dest_net &&
           a.dest_node == b.dest_node && a.dest_point == b.dest_point;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < packet_header_size) return 0;
    // An exact-size copy, so that a read past the header is an error of its own.
    std::vector<std::uint8_t> header(data, data + packet_header_size);
    packet_addresses read{};
    if (!read_packet_addresses(header.data(), read)) return 0;

    std::vector<std::uint8_t> copy = header;
    if (!write_packet_addresses(copy.data(), read)) __builtin_trap();
    packet_addresses again{};
    if (!read_packet_addresses(copy.data(), again) || !same(read, again)) __builtin_trap();

    // The rest of the input as new values.
    if (size >= packet_header_size + 16) {
        const std::uint8_t* v = data + packet_header_size;
        auto value = [&](int i) { return int(std::int16_t(v[2 * i] | (v[2 * i + 1] << 8))); };
        packet_addresses wanted{value(0), value(1), value(2), value(3),
                                value(4), value(5), value(6), value(7)};
        write_packet_addresses(copy.data(), wanted);
        read_packet_addresses(copy.data(), again);
    }
    return 0;
}
