// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <set>

#include "protocol/netname.h"
#include "protocol/session.h"

namespace vornd {
namespace {

// Checks the name under which make_netname offers an outgoing file to the peer. A table runs fixed
// paths, kinds and sizes through it, and the tests after it take the cases a table can't hold:
// hashes recomputed here step by step, generated names that must differ from call to call, and the
// cut at 254 characters.
struct netname_case {
    const char* path;
    char kind;
    int64_t size;
    bool aso;
    const char* expected;
};

class NetnameTable : public testing::TestWithParam<netname_case> {};

TEST_P(NetnameTable, Names)
{
    const netname_case& c = GetParam();
    transfer_file f;
    f.path = c.path;
    f.kind = c.kind;
    f.size = c.size;
    EXPECT_EQ(make_netname(f, c.aso), c.expected);
}

// Backslashes and a drive colon end a directory part just as a slash does, so "back\slash" becomes
// "slash". The digit before # is a weekday, 0 to 6, turned into two letters: 0#1 gives su1 and 6#z
// gives saz. A 7, or two characters after the #, doesn't fit the pattern and the name stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetnameTable,
    testing::Values(
        netname_case{"/out/files/readme.txt", 0, 10, false, "readme.txt"},
        netname_case{"C:\\files\\dos.zip", 0, 10, false, "dos.zip"},
        netname_case{"d:name.arj", 0, 10, false, "name.arj"},
        netname_case{"/out/0000ffff.0#1", 0, 10, false, "0000ffff.su1"},
        netname_case{"/out/0000ffff.6#z", 0, 10, false, "0000ffff.saz"},
        netname_case{"/out/0000ffff.7#1", 0, 10, false, "0000ffff.7#1"},
        netname_case{"/out/0000ffff.0#12", 0, 10, false, "0000ffff.0#12"},
        netname_case{"/out/my file.txt", 0, 10, false, "my\\x20file.txt"},
        netname_case{"/out/tab\there", 0, 10, false, "tab\\x09here"},
        netname_case{"/out/back\\slash", 0, 10, false, "slash"},
        // Without aso the 4D name travels as it is.
        netname_case{"/out/2.5020.1.0.mo1", 0, 1000, false, "2.5020.1.0.mo1"},
        // A status entry holds the escaped name: it is not escaped twice.
        netname_case{"my\\x20file.txt", 's', 10, false, "my\\x20file.txt"}));

// The hash of a 4D arcmail name, worked by hand from the CRC-32 table.
uint32_t crc_step(uint32_t value, uint32_t v)
{
    // The number being added is the operand that gets shifted; of the running hash v only the low
    // byte counts, through the index. For 5020 the last term is 5020 >> 8 = 19. Swapping the
    // arguments gives another hash.
    uint32_t c = (value ^ v) & 255;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    return c ^ (value >> 8);
}

TEST(Netname, AsoArcmailIsHashedWithTheSize)
{
    transfer_file f;
    f.path = "/out/2.5020.1.0.mo1";
    f.size = 1000;
    // Zone, net, node and point go in as they stand in the name, starting from 0, and the size
    // comes last.
    uint32_t v = crc_step(2, 0);
    v = crc_step(5020, v);
    v = crc_step(1, v);
    v = crc_step(0, v);
    v = crc_step(1000, v);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%08x.mo1", v);
    EXPECT_EQ(make_netname(f, true), expected);

    // 1000 and 1001 have the same upper part, 3, but different low bytes, so the hashes must
    // differ.
    f.size = 1001;
    EXPECT_NE(make_netname(f, true), expected);
    // Not an arcmail name: left alone even with aso.
    f.path = "/out/2.5020.1.0.zip";
    EXPECT_EQ(make_netname(f, true), "2.5020.1.0.zip");
}

TEST(Netname, NegativeSizeShiftsArithmetically)
{
    // A size with bit 31 set enters as a negative 32-bit value.
    std::string name = aso_arcmail_name("1.2.3.4.we0", 0x80000000u);
    ASSERT_EQ(name.size(), 12u);
    uint32_t v = crc_step(1, 0);
    v = crc_step(2, v);
    v = crc_step(3, v);
    v = crc_step(4, v);
    // crc_step can't do this last step: its unsigned shift would give 0x00800000, while a negative
    // size shifted right keeps its sign bits, 0xFF800000.
    uint32_t c = (0x80000000u ^ v) & 255;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    uint32_t h = c ^ 0xFF800000u;
    char expected[32];
    std::snprintf(expected, sizeof expected, "%08x.we0", h);
    EXPECT_EQ(name, expected);
}

TEST(Netname, PacketsAndRequestsGetFreshUniqueNames)
{
    transfer_file f;
    f.path = "/out/00000001.out";
    std::set<std::string> seen;
    for (char kind : {'m', 'm', 'r', 'r', 'm'}) {
        f.kind = kind;
        std::string name = make_netname(f, false);
        ASSERT_EQ(name.size(), 12u) << name;
        // The first character that is not a lower-case hex digit must be the dot.
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 8u) << name;
        EXPECT_EQ(name.substr(8), kind == 'm' ? ".pkt" : ".req");
        // Only the eight digits are compared, so a packet and a request may not share them either.
        EXPECT_TRUE(seen.insert(name.substr(0, 8)).second) << name;
    }
}

TEST(Netname, LongNamesAreCut)
{
    transfer_file f;
    f.path = "/out/" + std::string(300, 'a');
    EXPECT_EQ(make_netname(f, false), std::string(254, 'a'));
    // Each space becomes the four characters \x20, 400 in all, so the limit holds for the escaped
    // name.
    f.path = "/out/" + std::string(100, ' ');
    EXPECT_EQ(make_netname(f, false).size(), 254u);
}

}  // namespace
}  // namespace vornd
