// SPDX-License-Identifier: GPL-2.0-or-later
// FTN addresses: the text grammar, formatting, order, completion, domains and DNS names.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/address.h"

namespace vornd {
namespace {

// Leaves alias_for at its default, which makes this an ordinary domain and not an alias. The two
// outbound values are fillers that the address tests don't check. A domain built without dns_root
// takes the root its caller passes when a DNS name is made, as the DnsName test shows.
domain_entry plain(const char* name, int zone, const char* dns_root = "") {
    domain_entry d;
    d.name = name;
    d.outbound_dir = "/var/spool";
    d.outbound_base = "out";
    d.default_zone = zone;
    d.dns_root = dns_root;
    return d;
}

// Sets just the name and the target. The zone keeps its default, so a test that needs an alias
// with a zone has to set default_zone afterwards.
domain_entry alias(const char* name, const char* target) {
    domain_entry d;
    d.name = name;
    d.alias_for = target;
    return d;
}

// A zone, net or node of -1 stands for a part that is absent from the text. An absent point is 0
// instead, which is why the point has a default here and the other numbers have to be given.
ftn_address addr(int zone, int net, int node, int point = 0, const char* domain = "") {
    ftn_address a;
    a.zone = zone, a.net = net, a.node = node, a.point = point, a.domain = domain;
    return a;
}

// The tests depend on these exact entries: "fido" resolves to "fidonet", zone 2 belongs to fidonet
// and zone 99 to othernet. The domain "sevennet" is left out on purpose, so zone 7 can be resolved
// only through the own addresses below.
const domain_list domains = {plain("fidonet", 2), alias("fido", "fidonet"), plain("othernet", 99, "other.example")};
// The first entry is the main address, so its position matters: expansion takes missing parts and
// the fallback domain from 2:5020/1@fidonet. Putting another address first would change the
// expected results of the expansion and zone tests.
const address_list own = {addr(2, 5020, 1, 0, "fidonet"), addr(99, 1, 2, 3, "othernet"), addr(7, 1, 1, 0, "sevennet")};

// When ok is false the wanted address is not looked at, so refused rows can leave it as {}.
struct parse_case {
    const char* text;
    bool ok;
    ftn_address want;
};
// The test library finds this function by the type of its argument. Going through std::string
// gives quoted and escaped output, so a trailing blank or newline in a refused row can be seen in
// the failure message.
inline void PrintTo(const parse_case& c, std::ostream* os) { *os << testing::PrintToString(std::string(c.text)); }

class ParseAddress : public testing::TestWithParam<parse_case> {};

TEST_P(ParseAddress, Table) {
    const parse_case& c = GetParam();
    auto got = parse_ftn_address(c.text, domains);
    // This has to be an ASSERT: the lines below dereference the result, which is not valid when a
    // row that should parse was refused.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!c.ok) return;
    EXPECT_EQ(got->zone, c.want.zone) << c.text;
    EXPECT_EQ(got->net, c.want.net) << c.text;
    EXPECT_EQ(got->node, c.want.node) << c.text;
    EXPECT_EQ(got->point, c.want.point) << c.text;
    EXPECT_EQ(got->domain, c.want.domain) << c.text;
}

// Missing leading parts come back as -1 and a missing point as 0: "1.2" gives node 1 and point 2
// with zone and net -1. A domain is looked up ignoring case, and an alias is replaced by its
// target, so "@FIDO" gives "fidonet". A domain that is not configured is kept as written.
// 2147483647 is the largest 32-bit signed value and still accepted.
INSTANTIATE_TEST_SUITE_P(Accepted, ParseAddress, testing::Values(
    parse_case{"2:5020/1", true, addr(2, 5020, 1)},
    parse_case{"2:5020/1.5@fidonet", true, addr(2, 5020, 1, 5, "fidonet")},
    parse_case{"5020/1", true, addr(-1, 5020, 1)},
    parse_case{"1", true, addr(-1, -1, 1)},
    parse_case{"/1", true, addr(-1, -1, 1)},
    parse_case{"1.2", true, addr(-1, -1, 1, 2)},
    parse_case{".5", true, addr(-1, -1, -1, 5)},
    parse_case{"2:5020/1@FIDO", true, addr(2, 5020, 1, 0, "fidonet")},      // alias
    parse_case{"2:5020/1@FidoNet", true, addr(2, 5020, 1, 0, "fidonet")},   // configured spelling
    parse_case{"2:5020/1@othernet", true, addr(2, 5020, 1, 0, "othernet")},
    parse_case{"2:5020/1@Unknown.net", true, addr(2, 5020, 1, 0, "Unknown.net")},  // as written
    parse_case{"2:5020/1.0@a-b_c", true, addr(2, 5020, 1, 0, "a-b_c")},
    parse_case{"0:0/0", true, addr(0, 0, 0)},
    parse_case{"2147483647:1/1", true, addr(2147483647, 1, 1)}));

// The whole text has to match the grammar: blanks or a newline at either end are not trimmed but
// refuse the address. Leading parts may be left out from the left only, so "2:1" and "2:.5" fail
// because the net is missing after a zone. One more than the largest accepted number is refused,
// not wrapped or clamped.
INSTANTIATE_TEST_SUITE_P(Refused, ParseAddress, testing::Values(
    parse_case{"", false, {}},
    parse_case{"5020/1@fidonet", false, {}},  // a domain without a zone
    parse_case{"2:1", false, {}},             // a zone without a net
    parse_case{"2:5020/", false, {}},         // no node
    parse_case{"2:5020/1.x", false, {}},
    parse_case{"2:5020/1 ", false, {}},
    parse_case{" 2:5020/1", false, {}},
    parse_case{"2:5020/1@9net", false, {}},  // a domain begins with a letter
    parse_case{"2:5020/1@", false, {}},
    parse_case{"-2:5020/1", false, {}},
    parse_case{"2:5020/1.", false, {}},
    parse_case{"2:5020/1/2", false, {}},
    parse_case{"2:5020/1.5.6", false, {}},
    parse_case{"2:.5", false, {}},
    parse_case{"@fidonet", false, {}},
    parse_case{"2:5020/1@abcdefghijabcdefghijabcdefghijabc", false, {}},  // 33 characters
    parse_case{"2147483648:1/1", false, {}},   // does not fit an address part
    parse_case{"2:5020/1\n", false, {}}));

TEST(ParseAddress, NullTextFails) {
    // The cast gives the null the same type as the table's text pointers. A missing text has to
    // end as a refusal, like a malformed one.
    EXPECT_FALSE(parse_ftn_address(static_cast<const char*>(nullptr), domains));
}

TEST(ParseAddress, EmbeddedZeroByteFails) {
    // The length is given by hand: 8 address characters, the zero byte and the "x" make 10.
    // Without it the view would end at the zero byte and hold "2:5020/1", which is a valid
    // address.
    EXPECT_FALSE(parse_ftn_address(std::string_view("2:5020/1\0x", 10), domains));
}

// 32 characters is the limit; the refused table holds the other side of it with 33.
TEST(ParseAddress, LongestDomainIsKept) {
    std::string name(32, 'd');
    auto a = parse_ftn_address("1:2/3@" + name, domains);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->domain, name);
}

// The second argument forces the point to be written even when it is 0, giving ".0". Otherwise a
// zero point is left out. Absent parts are dropped from the left, but a node without a net keeps
// its slash, so the text is "/1" and not "1".
TEST(FormatAddress, PartsAndPointRules) {
    EXPECT_EQ(format_ftn_address(addr(2, 5020, 1, 0, "fidonet")), "2:5020/1@fidonet");
    EXPECT_EQ(format_ftn_address(addr(2, 5020, 1, 0, "fidonet"), true), "2:5020/1.0@fidonet");
    EXPECT_EQ(format_ftn_address(addr(2, 5020, 1, 7)), "2:5020/1.7");
    EXPECT_EQ(format_ftn_address(addr(-1, -1, -1, 5)), ".5");
    EXPECT_EQ(format_ftn_address(addr(-1, 5020, 1)), "5020/1");
    EXPECT_EQ(format_ftn_address(addr(-1, -1, 1)), "/1");
}

// Both settings of the forced point have to parse back to the same value, as "2:5020/1" and
// "2:5020/1.0" mean the same address. The samples all have a zone, because text with a domain and
// no zone would be refused by the parser.
TEST(FormatAddress, ParsesBackToTheSameAddress) {
    for (const ftn_address& a : {addr(2, 5020, 1, 0, "fidonet"), addr(1, 2, 3, 4, "othernet"), addr(3, 0, 0)}) {
        for (bool force : {false, true}) {
            auto back = parse_ftn_address(format_ftn_address(a, force), domains);
            ASSERT_TRUE(back) << format_ftn_address(a, force);
            EXPECT_EQ(compare_ftn_address(*back, a), 0);
        }
    }
}

// The order of comparison is domain, zone, net, node, point. In most pairs the later parts are
// larger on the side that must sort first, so the result can come only from the part under test:
// 1:9/9.9 sorts before 2:1/1 in the same domain because zone 1 against 2 decides before the net is
// reached.
TEST(CompareAddress, DomainIgnoringCaseThenNumbers) {
    ftn_address a = addr(2, 5020, 1, 0, "FidoNet");
    EXPECT_EQ(compare_ftn_address(a, addr(2, 5020, 1, 0, "fidonet")), 0);
    EXPECT_LT(compare_ftn_address(addr(9, 9, 9, 9, "aaa"), addr(1, 1, 1, 0, "bbb")), 0);
    EXPECT_LT(compare_ftn_address(addr(1, 1, 1, 0, "fido"), addr(1, 1, 1, 0, "fidonet")), 0);
    EXPECT_LT(compare_ftn_address(addr(1, 9, 9, 9, "x"), addr(2, 1, 1, 0, "x")), 0);
    EXPECT_LT(compare_ftn_address(addr(2, 1, 9, 9, "x"), addr(2, 2, 1, 0, "x")), 0);
    EXPECT_LT(compare_ftn_address(addr(2, 2, 1, 9, "x"), addr(2, 2, 2, 0, "x")), 0);
    EXPECT_GT(compare_ftn_address(addr(2, 2, 2, 1, "x"), addr(2, 2, 2, 0, "x")), 0);
    // An absent zone is -1 and has to sort before zone 0. An unsigned comparison would turn it
    // into the largest value and put it last.
    EXPECT_LT(compare_ftn_address(addr(-1, 1, 1), addr(0, 1, 1)), 0);  // signed
}

// The pointer form accepts null on either side: two nulls are equal, and one null sorts before a
// real address.
TEST(CompareAddress, AbsentSortsFirst) {
    ftn_address a = addr(1, 1, 1, 0, "x");
    EXPECT_EQ(compare_ftn_address(nullptr, nullptr), 0);
    EXPECT_LT(compare_ftn_address(nullptr, &a), 0);
    EXPECT_GT(compare_ftn_address(&a, nullptr), 0);
}

TEST(CompareAddress, SortsATable) {
    std::vector<ftn_address> v = {addr(2, 5020, 1, 0, "fidonet"), addr(1, 1, 1, 0, "othernet"),
                                  addr(2, 5020, 1, 1, "fidonet"), addr(1, 100, 1, 0, "fidonet")};
    // Sorting uses the address type's own less-than operator. Both fidonet zones come before
    // 1:1/1@othernet, although that zone is lower than 2, and the address with point 1 follows the
    // same node with point 0.
    std::sort(v.begin(), v.end());
    std::vector<std::string> texts;
    for (auto& a : v) texts.push_back(format_ftn_address(a));
    EXPECT_EQ(texts, (std::vector<std::string>{"1:100/1@fidonet", "2:5020/1@fidonet", "2:5020/1.1@fidonet",
                                               "1:1/1@othernet"}));
}

struct expand_case {
    const char* text;
    const char* full;
};
inline void PrintTo(const expand_case& c, std::ostream* os) { *os << c.text; }

class ExpandAddress : public testing::TestWithParam<expand_case> {};

TEST_P(ExpandAddress, FillsFromTheMainAddress) {
    auto a = parse_ftn_address(GetParam().text, domains);
    ASSERT_TRUE(a) << GetParam().text;
    // Expansion works in place on what the parser left open. For ".5" the parser gives -1, -1, -1
    // and point 5, and the main address fills in zone 2, net 5020 and node 1, while the point that
    // was given stays.
    expand_ftn_address(*a, own, domains);
    EXPECT_EQ(format_ftn_address(*a), GetParam().full);
}

// The rows cover the sources of a missing domain: the main address, a configured domain whose
// default zone matches, and an own address in the same zone. In the last row the parser has
// already turned "fido" into "fidonet" before expansion starts.
INSTANTIATE_TEST_SUITE_P(Cases, ExpandAddress, testing::Values(
    expand_case{"5020/2", "2:5020/2@fidonet"},
    expand_case{"1", "2:5020/1@fidonet"},
    expand_case{"/7", "2:5020/7@fidonet"},
    expand_case{"1.2", "2:5020/1.2@fidonet"},
    expand_case{".5", "2:5020/1.5@fidonet"},
    expand_case{"99:1/1", "99:1/1@othernet"},   // domain by its default zone
    expand_case{"7:1/2", "7:1/2@sevennet"},     // domain of an own address in that zone
    expand_case{"3:1/2@fido", "3:1/2@fidonet"}));

// Here the domain is known and the zone is not, a form the parser refuses, so the addresses are
// built directly. The zone comes from the domain's default, with an alias followed to its target.
// An unknown domain gets the main address's zone, 2.
TEST(ExpandAddress, ZoneOfAConfiguredDomain) {
    ftn_address a = addr(-1, 1, 2, 0, "othernet");
    expand_ftn_address(a, own, domains);
    EXPECT_EQ(a.zone, 99);
    ftn_address b = addr(-1, 1, 2, 0, "fido");  // through the alias
    expand_ftn_address(b, own, domains);
    EXPECT_EQ(b.zone, 2);
    ftn_address c = addr(-1, 1, 2, 0, "elsewhere");
    expand_ftn_address(c, own, domains);
    EXPECT_EQ(c.zone, 2);
}

// With no own address there is nothing to fill the parts from, so the call gives false and the
// address must not be left half filled.
TEST(ExpandAddress, WithoutOwnAddressChangesNothing) {
    ftn_address a = addr(-1, -1, 1);
    EXPECT_FALSE(expand_ftn_address(a, {}, domains));
    EXPECT_EQ(format_ftn_address(a), "/1");
}

TEST(ExpandAddress, TellsWhenTheDomainIsGuessed) {
    // The flag starts as true so that the EXPECT_FALSE below proves the call writes it, and does
    // not only leave it alone.
    bool guessed = true;
    ftn_address known = addr(2, 1, 1);
    ASSERT_TRUE(expand_ftn_address(known, own, domains, &guessed));
    EXPECT_FALSE(guessed);
    // Zone 42 is in neither table. The call still succeeds with the main address's domain, so the
    // flag is the only sign that the domain was not really known.
    ftn_address unknown = addr(42, 1, 1);
    ASSERT_TRUE(expand_ftn_address(unknown, own, domains, &guessed));
    EXPECT_TRUE(guessed);
    EXPECT_EQ(unknown.domain, "fidonet");
}

// This asks the lookup directly, without an address to expand. The flag again starts on the
// opposite value, so both outcomes have to be written by the call.
TEST(DomainForZone, FallbackIsTheMainAddressDomain) {
    bool guessed = true;
    EXPECT_EQ(domain_for_zone(2, own, domains, &guessed), "fidonet");
    EXPECT_FALSE(guessed);
    EXPECT_EQ(domain_for_zone(42, own, domains, &guessed), "fidonet");
    EXPECT_TRUE(guessed);
}

TEST(DomainForZone, AliasDoesNotServeAZone) {
    domain_list d = {alias("fido", "fidonet"), plain("fidonet", 2)};
    // The alias stands first and now has the matching zone. A lookup that took the first entry
    // with zone 2 would give "fido", so the right answer shows that aliases are passed over.
    d[0].default_zone = 2;
    EXPECT_EQ(domain_for_zone(2, {}, d), "fidonet");
    EXPECT_EQ(domain_for_zone(5, {}, d), "fido");  // no own address: the first domain
}

TEST(FindDomain, IgnoresCase) {
    // The pointer is null when nothing matches, so it is checked with ASSERT before the next line
    // reads through it. The entry found carries the configured spelling, not the one asked for.
    ASSERT_NE(find_domain("FIDONET", domains), nullptr);
    EXPECT_EQ(find_domain("FIDONET", domains)->name, "fidonet");
    EXPECT_EQ(find_domain("nowhere", domains), nullptr);
}

TEST(MatchOwnAddress, FullFiveDimensionalForm) {
    EXPECT_TRUE(match_own_address("2:5020/1.0@fidonet", own));
    EXPECT_TRUE(match_own_address("2:5020/*", own));
    EXPECT_TRUE(match_own_address("*@OTHERNET", own));
    EXPECT_FALSE(match_own_address("2:5020/1@fidonet", own));  // the point is always there
    EXPECT_FALSE(match_own_address("3:*", own));
}

// A zero point gives no "p" label. The domain's own DNS root wins over the root passed in:
// othernet ends in other.example, while fidonet has none and uses the argument.
TEST(DnsName, PointNodeNetZoneThenRoot) {
    EXPECT_EQ(ftn_address_dns_name(addr(2, 5020, 1, 3, "fidonet"), domains, "root.example"),
              "p3.f1.n5020.z2.root.example");
    EXPECT_EQ(ftn_address_dns_name(addr(2, 5020, 1, 0, "fidonet"), domains, "root.example"),
              "f1.n5020.z2.root.example");
    EXPECT_EQ(ftn_address_dns_name(addr(99, 1, 2, 0, "othernet"), domains, "root.example"),
              "f2.n1.z99.other.example");
    // The labels "f1.n5020.z2." take 12 characters, so with this root the name would be 312 long.
    // It is cut to 254.
    std::string root(300, 'r');
    EXPECT_EQ(ftn_address_dns_name(addr(2, 5020, 1, 0, "fidonet"), domains, root).size(), 254u);
}

struct domain_line {
    std::vector<std::string> args;
    const char* error;  // empty when accepted
};
inline void PrintTo(const domain_line& c, std::ostream* os) {
    for (const auto& a : c.args) *os << testing::PrintToString(a) << " ";
}

class DomainKeyword : public testing::TestWithParam<domain_line> {};

TEST_P(DomainKeyword, Table) {
    // One domain is present from the start, so duplicates and alias targets have something to
    // match. A refused line must leave the list at that one entry.
    domain_list list = {plain("fidonet", 2)};
    std::string error;
    int rc = add_domain(GetParam().args, list, error);
    EXPECT_EQ(error, GetParam().error);
    // The first character of the expected text is zero when that text is empty, so this tests for
    // an accepted line.
    EXPECT_EQ(rc, *GetParam().error ? -1 : 0);
    EXPECT_EQ(list.size(), *GetParam().error ? 1u : 2u);
}

// "alias-for" is recognised ignoring case and before the arguments are counted: a fourth word then
// gives the alias form's own message, not "3 or 4 arguments required". The zone has to be above 0
// and fit its type, with nothing but blanks after it, so "39 " passes and "2x" does not. Messages
// repeat the word as it was typed.
INSTANTIATE_TEST_SUITE_P(Cases, DomainKeyword, testing::Values(
    domain_line{{"amiganet", "/spool/out", "39"}, ""},
    domain_line{{"amiganet", "/spool/out", "39", "amiga.example"}, ""},
    domain_line{{"fido", "alias-for", "FIDONET"}, ""},
    domain_line{{"amiganet", "/spool/out"}, "3 or 4 arguments required"},
    domain_line{{"a", "b", "1", "d", "e"}, "3 or 4 arguments required"},
    domain_line{{"FidoNet", "/spool/out", "2"}, "FidoNet: duplicate domain"},
    domain_line{{"fido", "alias-for", "nowhere"}, "nowhere: undefined domain"},
    domain_line{{"fido", "Alias-For", "fidonet", "x"}, "3 argument(s) required"},
    domain_line{{"amiganet", "/spool/out", "0"}, "0: invalid zone"},
    domain_line{{"amiganet", "/spool/out", "2x"}, "2x: invalid zone"},
    domain_line{{"amiganet", "/spool/out", ""}, ": invalid zone"},
    domain_line{{"amiganet", "/spool/out", "99999999999"}, "99999999999: invalid zone"},
    domain_line{{"amiganet", "/spool/out", "39 "}, ""},
    domain_line{{"amiganet", "/spool/out.2", "39"}, "there should be no extension for the base outbound name"}));

TEST(DomainKeyword, SplitsTheOutboundPath) {
    // Separators at the end are dropped first, then the last name is split off, then the
    // separators before it: "/var/spool//out//" gives "/var/spool" and "out". A bare name belongs
    // to ".", while a name directly under the root leaves the directory empty.
    struct { const char* path; const char* dir; const char* base; } cases[] = {
        {"/var/spool/out", "/var/spool", "out"},
        {"/var/spool//out//", "/var/spool", "out"},
        {"C:\\fido\\out\\", "C:\\fido", "out"},
        {"out", ".", "out"},
        {"/out", "", "out"},
    };
    for (const auto& c : cases) {
        domain_list list;
        std::string error;
        ASSERT_EQ(add_domain({"net", c.path, "2", "dns.example"}, list, error), 0) << c.path << " " << error;
        EXPECT_EQ(list[0].outbound_dir, c.dir) << c.path;
        EXPECT_EQ(list[0].outbound_base, c.base) << c.path;
        EXPECT_EQ(list[0].default_zone, 2);
        EXPECT_EQ(list[0].dns_root, "dns.example");
        EXPECT_FALSE(list[0].is_alias());
    }
}

// The alias stores the target's configured spelling, "fidonet", although the line said "FIDONET".
// A name of 40 characters is cut to 32 and not refused, the same length the address parser accepts
// for a domain.
TEST(DomainKeyword, AliasTakesTheConfiguredNameAndLongNamesAreCut) {
    domain_list list = {plain("fidonet", 2)};
    std::string error;
    ASSERT_EQ(add_domain({"fido", "alias-for", "FIDONET"}, list, error), 0);
    EXPECT_TRUE(list[1].is_alias());
    EXPECT_EQ(list[1].alias_for, "fidonet");
    ASSERT_EQ(add_domain({std::string(40, 'n'), "out", "3"}, list, error), 0);
    EXPECT_EQ(list[2].name, std::string(32, 'n'));
}

}  // namespace
}  // namespace vornd
