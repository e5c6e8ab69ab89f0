// SPDX-License-Identifier: GPL-2.0-or-later
// Completing configured addresses: the guessed domain is logged, and completing before
// any own address is defined ends the process.
#include <gtest/gtest.h>

#include "config/addresses.h"
#include "support/log_capture.h"

namespace vornd {
namespace {

// Drives zone_domain and expand_address with one known domain, zone 2, and one own address, so
// that any other zone has to be guessed. The result alone cannot show a guess, so the tests also
// read the log, and the capture has to exist before the call it watches.
domain_entry plain(const char* name, int zone) {
    domain_entry d;
    d.name = name;
    d.outbound_dir = "/var/spool";
    d.outbound_base = "out";
    d.default_zone = zone;
    return d;
}

ftn_address addr(int zone, int net, int node, const char* domain = "") {
    ftn_address a;
    a.zone = zone, a.net = net, a.node = node, a.point = 0, a.domain = domain;
    return a;
}

const domain_list domains = {plain("fidonet", 2)};
const address_list own = {addr(2, 5020, 1, "fidonet")};

TEST(ZoneDomain, FallbackIsLogged) {
    EXPECT_EQ(zone_domain(2, own, domains), "fidonet");
    test::log_capture log;
    // Zone 42 gives the same name as the match for zone 2, so the message is what tells them
    // apart.
    EXPECT_EQ(zone_domain(42, own, domains), "fidonet");
    EXPECT_NE(log.text().find("Cannot find domain for zone 42, assuming 'fidonet'"), std::string::npos);
}

TEST(ExpandAddress, GuessedDomainIsLogged) {
    ftn_address a = addr(42, 1, 1);
    test::log_capture log;
    expand_address(a, own, domains);
    EXPECT_EQ(format_ftn_address(a), "42:1/1@fidonet");
    EXPECT_NE(log.text().find("Cannot find domain for zone 42, assuming 'fidonet'"), std::string::npos);
}

TEST(ExpandAddressDeathTest, WithoutOwnAddressIsFatal) {
    ftn_address a = addr(-1, -1, 1);
    // EXPECT_EXIT runs the call in a child process, so the exit with status 1 does not end the
    // test program.
    EXPECT_EXIT(expand_address(a, {}, domains), testing::ExitedWithCode(1),
                "you should define your address right after domains");
}

}  // namespace
}  // namespace vornd
