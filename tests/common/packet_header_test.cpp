// SPDX-License-Identifier: GPL-2.0-or-later
// Mail packet header addresses, read and written on a real packet file.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>

#include "common/packet_header.h"
#include "support/temp_tree.h"

namespace vornd {
namespace {

using header = std::array<std::uint8_t, packet_header_size>;

// Words are stored low byte first: 5020 is 0x139C, so 0x9C goes to the given offset and 0x13 to
// the next.
void put(header& h, std::size_t at, unsigned v) {
    h[at] = std::uint8_t(v & 0xFF);
    h[at + 1] = std::uint8_t(v >> 8);
}
// Reads the same byte order as put, so the tests can check raw offsets without going through the
// code they test.
unsigned get(const header& h, std::size_t at) { return h[at] | (h[at + 1] << 8); }

// The word at offset 18 is the packet type. Both the reader and the writer give false unless it is
// 2, so the tests of addresses start from this header.
header type2() {
    header h{};
    put(h, 18, 2);
    return h;
}

// A 2+ header: capability word 0x0001 at 44 with its byte-swapped copy at 40.
header type2_plus() {
    // The word at 44 reads as 0x0001 and the one at 40 as 0x0100. Both have to be there for the
    // writer to use the point form of the net.
    header h = type2();
    h[44] = 0x01, h[45] = 0x00;
    h[40] = 0x00, h[41] = 0x01;
    return h;
}

void write_header_file(const std::string& path, const header& h) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(h.data()), std::streamsize(h.size()));
    out.write("\0\0", 2);  // an empty packet ends with a zero word
    // An ASSERT needs a function that returns nothing, and it leaves only this helper; the calling
    // test runs on after a failure.
    ASSERT_TRUE(out.good());
}

header read_header_file(const std::string& path) {
    header h{};
    const std::string bytes = test::read_file(path);
    // EXPECT is used because the function returns a value. The copy below is limited to the bytes
    // that were read, so a short file leaves the rest of the header zero.
    EXPECT_GE(bytes.size(), h.size());
    std::copy_n(bytes.begin(), std::min(bytes.size(), h.size()), h.begin());
    return h;
}

// The values go through the writer, a file and the reader. The raw checks afterwards are needed
// because a writer and reader that shared the same wrong offset would still agree with each other.
TEST(PacketHeader, RoundTripThroughAFile) {
    test::temp_tree tree;
    std::string path = tree.path("0000abcd.pkt");
    header h = type2_plus();
    packet_addresses want;
    want.orig_zone = 2, want.orig_net = 5020, want.orig_node = 1, want.orig_point = 0;
    want.dest_zone = 2, want.dest_net = 5030, want.dest_node = 7, want.dest_point = 3;
    ASSERT_TRUE(write_packet_addresses(h.data(), want));
    write_header_file(path, h);

    header back = read_header_file(path);
    packet_addresses got;
    ASSERT_TRUE(read_packet_addresses(back.data(), got));
    EXPECT_EQ(got.orig_zone, 2);
    EXPECT_EQ(got.orig_net, 5020);
    EXPECT_EQ(got.orig_node, 1);
    EXPECT_EQ(got.orig_point, 0);
    EXPECT_EQ(got.dest_zone, 2);
    EXPECT_EQ(got.dest_net, 5030);
    EXPECT_EQ(got.dest_node, 7);
    EXPECT_EQ(got.dest_point, 3);
    EXPECT_EQ(get(back, 20), 5020u);
    EXPECT_EQ(get(back, 46), 2u);
    EXPECT_EQ(get(back, 52), 3u);
    // The last four bytes, from offset 54, hold no address and must stay as they were.
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin() + 54, back.end()), std::vector<std::uint8_t>(4, 0));
}

// With a point in the origin address, the net field at 20 holds 0xFFFF and the real net moves to
// 38. The reader undoes this, so a caller sees net 5020 either way.
TEST(PacketHeader, PointOriginMovesTheNet) {
    header h = type2_plus();
    packet_addresses v;
    v.orig_zone = 2, v.orig_net = 5020, v.orig_node = 1, v.orig_point = 5;
    ASSERT_TRUE(write_packet_addresses(h.data(), v));
    EXPECT_EQ(get(h, 20), 0xFFFFu);
    EXPECT_EQ(get(h, 38), 5020u);
    packet_addresses got;
    ASSERT_TRUE(read_packet_addresses(h.data(), got));
    EXPECT_EQ(got.orig_net, 5020);
    EXPECT_EQ(got.orig_point, 5);
}

// Without the swapped copy the capability word is not believed, so net 5020 stays at 20 and 38
// stays zero. The point is still written at 50.
TEST(PacketHeader, UnconfirmedCapabilityKeepsTheNet) {
    header h = type2();
    h[44] = 0x01;  // capability bit without its byte-swapped copy
    packet_addresses v;
    v.orig_net = 5020, v.orig_point = 5;
    ASSERT_TRUE(write_packet_addresses(h.data(), v));
    EXPECT_EQ(get(h, 20), 5020u);
    EXPECT_EQ(get(h, 38), 0u);
    EXPECT_EQ(get(h, 50), 5u);
}

TEST(PacketHeader, ZonePairForTheKnownProductCodes) {
    // With either code at offset 24 the zones are stored at 34 and 36, and the fields at 46 and 50
    // are left alone. The point 9 is therefore lost on the way, and the reader gives -1 for it.
    for (std::uint8_t code : {std::uint8_t(0x29), std::uint8_t(0x35)}) {
        header h = type2_plus();
        h[24] = code;
        packet_addresses v;
        v.orig_zone = 1, v.dest_zone = 3, v.orig_point = 9;
        ASSERT_TRUE(write_packet_addresses(h.data(), v));
        EXPECT_EQ(get(h, 34), 1u);
        EXPECT_EQ(get(h, 36), 3u);
        EXPECT_EQ(get(h, 46), 0u);
        EXPECT_EQ(get(h, 50), 0u);  // no points in this form
        packet_addresses got;
        ASSERT_TRUE(read_packet_addresses(h.data(), got));
        EXPECT_EQ(got.orig_zone, 1);
        EXPECT_EQ(got.dest_zone, 3);
        EXPECT_EQ(got.orig_point, -1);
    }
}

// A plain header gives nodes and nets only. Zones and points come back as -1, not 0, so a caller
// can tell "not carried" from a real zero.
TEST(PacketHeader, PlainTypeTwoCarriesNoZoneOrPoint) {
    header h = type2();
    put(h, 0, 1), put(h, 2, 2), put(h, 20, 30), put(h, 22, 40);
    packet_addresses got;
    ASSERT_TRUE(read_packet_addresses(h.data(), got));
    EXPECT_EQ(got.orig_node, 1);
    EXPECT_EQ(got.dest_node, 2);
    EXPECT_EQ(got.orig_net, 30);
    EXPECT_EQ(got.dest_net, 40);
    EXPECT_EQ(got.orig_zone, -1);
    EXPECT_EQ(got.dest_point, -1);
}

// A value outside 0 to 32767 skips its own field and the call still succeeds: 40000 leaves the 77
// in place, and -1 leaves a zero. 32767 is the largest that is written.
TEST(PacketHeader, OutOfRangeValuesLeaveFieldsAlone) {
    header h = type2_plus();
    put(h, 0, 77);
    packet_addresses v;
    v.orig_node = 40000;
    v.dest_node = -1;
    v.orig_net = 32767;
    ASSERT_TRUE(write_packet_addresses(h.data(), v));
    EXPECT_EQ(get(h, 0), 77u);
    EXPECT_EQ(get(h, 2), 0u);
    EXPECT_EQ(get(h, 20), 32767u);
}

TEST(PacketHeader, OtherTypesAreLeftAlone) {
    header h{};
    put(h, 18, 3);
    header before = h;
    packet_addresses v;
    v.orig_node = 1;
    EXPECT_FALSE(write_packet_addresses(h.data(), v));
    EXPECT_EQ(h, before);
    packet_addresses got;
    // A value is set beforehand to show that a refused read changes nothing in the caller's
    // structure.
    got.orig_node = 123;
    EXPECT_FALSE(read_packet_addresses(h.data(), got));
    EXPECT_EQ(got.orig_node, 123);
}

}  // namespace
}  // namespace vornd
