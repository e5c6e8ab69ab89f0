// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <string>

#include "outbound/fixture.h"
#include "outbound/names.h"

namespace vornd::test {
namespace {

// Checks both directions of outbound naming: an address and the configuration give a path, and a
// file name found on disk gives back its class or its address. The path tests go through rel(),
// which asks outbound_name() under the fixture's configuration and cuts off the temporary root, so
// that expectations read as fixed text. The file box, extension and pattern tests need no
// configuration and call their functions directly.
class outbound_names : public outbound_test {
protected:
    std::string rel(const std::string& text) {
        std::string name = outbound_name(addr(text), cfg);
        std::string prefix = tree.root() + "/out/";
        // A name outside the prefix comes back whole, so a wrong root shows in the failure text
        // instead of being hidden.
        return name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : name;
    }
};

TEST_F(outbound_names, NormalLayout) {
    // Net and node are four hex digits each: 5020 is 139c and node 1 is 0001. Zone 2 is the
    // domain's default, so the directory has no suffix.
    EXPECT_EQ(rel("2:5020/1"), "outbound/139c0001");
    EXPECT_EQ(rel("3:5020/1"), "outbound.003/139c0001");
    // A point has a directory named after its boss node, and the file in it is the point number
    // alone as eight hex digits.
    EXPECT_EQ(rel("1:5020/1.7"), "outbound.001/139c0001.pnt/00000007");
    EXPECT_EQ(rel("2:5020/1.7"), "outbound/139c0001.pnt/00000007");
    EXPECT_EQ(rel("2:65535/65535"), "outbound/ffffffff");
    EXPECT_EQ(rel("4095:1/2"), "outbound.fff/00010002");
    // The zone suffix is padded to three hex digits but not limited to them: 4095 gives fff and
    // 4096 grows to 1000.
    EXPECT_EQ(rel("4096:1/2"), "outbound.1000/00010002");
}

TEST_F(outbound_names, FourDLayout) {
    cfg.aso = true;
    // With aso set the four numbers are decimal, point 0 is written out, and another zone stays in
    // the same directory, since the name already holds the zone.
    EXPECT_EQ(rel("2:5020/1.7"), "outbound/2.5020.1.7");
    EXPECT_EQ(rel("2:5020/1"), "outbound/2.5020.1.0");
    EXPECT_EQ(rel("3:5020/1"), "outbound/3.5020.1.0");
}

TEST_F(outbound_names, UnknownDomainHasNoName) {
    ftn_address a = addr("2:5020/1");
    a.domain = "othernet";
    // The empty string is how a caller learns that an address has no place in the outbound.
    EXPECT_EQ(outbound_name(a, cfg), "");
}

TEST_F(outbound_names, AliasDomainUsesItsTarget) {
    std::string error;
    ASSERT_EQ(add_domain({"fido", "alias-for", "fidonet"}, cfg.domains, error), 0);
    ftn_address a = addr("2:5020/1");
    a.domain = "fido";
    EXPECT_EQ(rel("2:5020/1"), "outbound/139c0001");
    EXPECT_EQ(outbound_name(a, cfg), outbound_name(addr("2:5020/1"), cfg));
}

TEST_F(outbound_names, LongNamesAreCutTo259) {
    // The part below this directory takes 31 more characters, so the full name passes 259 whatever
    // the length of the temporary root.
    std::string deep = tree.mkdir(std::string(240, 'd'));
    std::string error;
    ASSERT_EQ(add_domain({"longnet", deep + "/outbound", "2"}, cfg.domains, error), 0);
    ftn_address a = addr("2:5020/1.7");
    a.domain = "longnet";
    std::string name = outbound_name(a, cfg);
    EXPECT_EQ(name.size(), 259u);
    EXPECT_EQ(name, (deep + "/outbound/139c0001.pnt/00000007").substr(0, 259));
}

TEST(outbound_short_filebox, Base32Names) {
    auto name = [](int z, int n, int f, int p) {
        ftn_address a;
        a.zone = z, a.net = n, a.node = f, a.point = p;
        return short_filebox_name(a);
    };
    // Zone, net, node and point take 2, 3, 3 and 2 base 32 digits. 5020 is 4*1024 + 28*32 + 28,
    // and digit 28 is S, hence 4SS.
    EXPECT_EQ(name(2, 5020, 1, 0), "024SS001.00");
    EXPECT_EQ(name(2, 5020, 1, 7), "024SS001.07");
    // 31 is the last single digit, V, so every field but the zone shows its padding here.
    EXPECT_EQ(name(1, 31, 31, 31), "0100V00V.0V");
    // Two places hold up to 1023 and three up to 32767. 40000 is 39*1024 + 2*32 + 0; the leading
    // 39 has no digit and becomes Z, giving Z20.
    EXPECT_EQ(name(1024, 40000, 1, 1024), "Z0Z20001.Z0");  // too large for its places
}

struct extension_case {
    const char* ext;
    outbound_item_type type;
    char flavour, action, kind;
};

class outbound_extensions : public testing::TestWithParam<extension_case> {};

TEST_P(outbound_extensions, Classify) {
    const extension_case& c = GetParam();
    outbound_item item = classify_extension(c.ext);
    EXPECT_EQ(item.type, c.type) << c.ext;
    EXPECT_EQ(item.flavour, c.flavour) << c.ext;
    EXPECT_EQ(item.action, c.action) << c.ext;
    EXPECT_EQ(item.kind, c.kind) << c.ext;
}

using t = outbound_item_type;
// Letter case is ignored for recognition but kept in the flavour, so CUT gives C and iUt gives i.
// The letter must also suit the type: o goes with netmail and f with flow files, which leaves fut
// and olo as other.
INSTANTIATE_TEST_SUITE_P(
    Table, outbound_extensions,
    testing::Values(extension_case{"out", t::netmail, 'o', 'd', 'm'},
                    extension_case{"CUT", t::netmail, 'C', 'd', 'm'},
                    extension_case{"iUt", t::netmail, 'i', 'd', 'm'},
                    extension_case{"hut", t::netmail, 'h', 'd', 'm'},
                    extension_case{"fut", t::other, 0, 0, 0},
                    extension_case{"xut", t::other, 0, 0, 0},
                    extension_case{"flo", t::flow, 'f', 'd', 'l'},
                    extension_case{"DLO", t::flow, 'D', 'd', 'l'},
                    extension_case{"olo", t::other, 0, 0, 0},
                    extension_case{"req", t::request, 'h', 's', 'r'},
                    extension_case{"REQ", t::request, 'h', 's', 'r'},
                    extension_case{"stc", t::status, 'h', 0, 's'},
                    extension_case{"hld", t::hold, 0, 0, 0},
                    extension_case{"bsy", t::busy_flag, 0, 0, 0},
                    extension_case{"CSY", t::call_flag, 0, 0, 0},
                    extension_case{"pnt", t::point_dir, 0, 0, 0},
                    extension_case{"try", t::other, 0, 0, 0},
                    extension_case{"ou", t::other, 0, 0, 0}),
    [](const testing::TestParamInfo<extension_case>& info) {
        // The index keeps the generated test names unique even if two rows share an extension.
        return std::to_string(info.index) + "_" + info.param.ext;
    });

TEST(outbound_name_patterns, Normal) {
    // The result is the whole hex number, net in the upper 16 bits and node in the lower. Hex
    // digits are accepted in either case.
    EXPECT_EQ(parse_normal_name("139c0001.out"), 0x139c0001ul);
    EXPECT_EQ(parse_normal_name("139C0001.CUT"), 0x139c0001ul);
    EXPECT_FALSE(parse_normal_name("139c00010.out"));  // thirteen characters
    EXPECT_FALSE(parse_normal_name("139c0001.o.t"));
    EXPECT_FALSE(parse_normal_name("139c000g.out"));
    EXPECT_FALSE(parse_normal_name("139c0001_out"));
    EXPECT_FALSE(parse_normal_name("139c0001.ou"));
}

TEST(outbound_name_patterns, FourD) {
    ftn_address a;
    ASSERT_TRUE(parse_4d_name("2.5020.1.7.out", a));
    EXPECT_EQ(a.zone, 2);
    EXPECT_EQ(a.net, 5020);
    EXPECT_EQ(a.node, 1);
    EXPECT_EQ(a.point, 7);
    EXPECT_TRUE(parse_4d_name("2.5020.1.0.CUT", a));
    // All four numbers are required, so a name without the point is refused, not read as point 0.
    EXPECT_FALSE(parse_4d_name("2.5020.1.out", a));
    EXPECT_FALSE(parse_4d_name("2.5020.1.0.ou", a));
    EXPECT_FALSE(parse_4d_name("2.5020.1.0.outx", a));
    EXPECT_FALSE(parse_4d_name("2.5020.1.0.o t", a));
    EXPECT_FALSE(parse_4d_name("2.-5.1.0.out", a));
    // The net does not fit in 32 bits and has to be refused, not wrapped to some other address.
    EXPECT_FALSE(parse_4d_name("2.99999999999.1.0.out", a));
}

}  // namespace
}  // namespace vornd::test
