// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/packet_header.h"

namespace vornd {
namespace {

// Header offsets of the fields this code reads and writes.
enum offset : std::size_t {
    // Byte offsets from the start of the header. Zones have two possible places, 34/36 and 46/48;
    // has_zone_pair and has_capability decide which pair is used.
    orig_node_at = 0, dest_node_at = 2, packet_type_at = 18, orig_net_at = 20, dest_net_at = 22,
    product_code_at = 24, zone_orig_at = 34, zone_dest_at = 36, aux_net_at = 38,
    cap_valid_at = 40, cap_word_at = 44, orig_zone_at = 46, dest_zone_at = 48,
    orig_point_at = 50, dest_point_at = 52,
};

// Low byte first, then read as signed: bytes FF FF give -1, the same mark packet_addresses uses
// for a missing value.
int word(const std::uint8_t* h, std::size_t at) {
    return static_cast<std::int16_t>(std::uint16_t(h[at] | (h[at + 1] << 8)));
}

void put_word(std::uint8_t* h, std::size_t at, unsigned value) {
    h[at] = std::uint8_t(value & 0xFF);
    h[at + 1] = std::uint8_t((value >> 8) & 0xFF);
}

// Writes a value of 0..32767; anything else leaves the field alone.
void put_if_valid(std::uint8_t* h, std::size_t at, int value) {
    if (value >= 0 && value <= 32767) put_word(h, at, unsigned(value));
}

bool is_type_2(const std::uint8_t* h) { return word(h, packet_type_at) == 2; }
bool has_zone_pair(const std::uint8_t* h) { return h[product_code_at] == 0x29 || h[product_code_at] == 0x35; }
bool has_capability(const std::uint8_t* h) { return h[cap_word_at] & 1; }
// The word at 40 must hold the capability word with its bytes swapped: 01 00 at 44 needs 00 01 at
// 40.
bool capability_confirmed(const std::uint8_t* h) {
    return h[cap_word_at] == h[cap_valid_at + 1] && h[cap_word_at + 1] == h[cap_valid_at];
}

}  // namespace

bool read_packet_addresses(const std::uint8_t* h, packet_addresses& out) {
    if (!is_type_2(h)) return false;
    // Clears what an earlier read left in `out`, so parts this header lacks stay -1.
    out = packet_addresses{};
    out.orig_node = word(h, orig_node_at);
    out.dest_node = word(h, dest_node_at);
    out.orig_net = word(h, orig_net_at);
    out.dest_net = word(h, dest_net_at);
    // The product code is tested first, so such a header yields zones but no points, even with the
    // capability bit set.
    if (has_zone_pair(h)) {
        out.orig_zone = word(h, zone_orig_at);
        out.dest_zone = word(h, zone_dest_at);
    } else if (has_capability(h)) {
        out.orig_zone = word(h, orig_zone_at);
        out.dest_zone = word(h, dest_zone_at);
        out.orig_point = word(h, orig_point_at);
        out.dest_point = word(h, dest_point_at);
        // The auxiliary net stands in just for a point whose main net field holds -1; a real net
        // in the main field wins.
        if (capability_confirmed(h) && out.orig_point != 0 && out.orig_net == -1)
            out.orig_net = word(h, aux_net_at);
    }
    return true;
}

bool write_packet_addresses(std::uint8_t* h, const packet_addresses& v) {
    if (!is_type_2(h)) return false;
    put_if_valid(h, orig_node_at, v.orig_node);
    put_if_valid(h, dest_node_at, v.dest_node);
    put_if_valid(h, orig_net_at, v.orig_net);
    put_if_valid(h, dest_net_at, v.dest_net);
    if (has_zone_pair(h)) {
        put_if_valid(h, zone_orig_at, v.orig_zone);
        put_if_valid(h, zone_dest_at, v.dest_zone);
    } else if (has_capability(h)) {
        put_if_valid(h, orig_zone_at, v.orig_zone);
        put_if_valid(h, dest_zone_at, v.dest_zone);
        put_if_valid(h, orig_point_at, v.orig_point);
        put_if_valid(h, dest_point_at, v.dest_point);
        // The point is read back from the header, so one that was already there counts even when
        // v.orig_point is -1.
        if (capability_confirmed(h) && word(h, orig_point_at) != 0) {
            // A point's packet carries its net in the auxiliary field and -1 in the main one.
            int net = word(h, orig_net_at);
            // With net 5020 and point 1, 5020 moves to offset 38 and offset 20 becomes FF FF. If
            // the main field already holds -1, the auxiliary net is kept, so writing again does
            // not lose it.
            if (net != -1) put_word(h, aux_net_at, unsigned(net));
            put_word(h, orig_net_at, 0xFFFF);
        }
    }
    return true;
}

}  // namespace vornd
