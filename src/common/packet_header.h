// SPDX-License-Identifier: GPL-2.0-or-later
// The addresses of a type-2 mail packet header (58 bytes; 16-bit little-endian words;
// zone and point extensions of the 2+ and 2.2 variants).
#pragma once
#include <cstddef>
#include <cstdint>

namespace vornd {

inline constexpr std::size_t packet_header_size = 58;

// -1 marks a value the header does not carry (read) or a field to leave alone (write).
struct packet_addresses {
    int orig_zone = -1, orig_net = -1, orig_node = -1, orig_point = -1;
    int dest_zone = -1, dest_net = -1, dest_node = -1, dest_point = -1;
};

// False (nothing read) unless the packet type word is 2.
bool read_packet_addresses(const std::uint8_t* header, packet_addresses& out);
// Writes each value 0..32767 into its place; false (nothing written) unless type 2.
bool write_packet_addresses(std::uint8_t* header, const packet_addresses& values);

}  // namespace vornd
