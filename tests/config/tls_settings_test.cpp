// SPDX-License-Identifier: GPL-2.0-or-later
// The TLS settings and node options as the configuration reads them: the listening
// address and port of `tls-iport`, the call port, the pins of `-tls-pin` in both
// forms, and the lines that fail the load.
#include <gtest/gtest.h>

#include "config/nodes.h"
#include "config/tls_pin.h"
#include "config_fixture.h"

namespace vornd::test {
namespace {

// Loads short configuration texts through the fixture and checks either the fields of the
// configuration that comes back or the message left in the log. A load result carries both: a null
// `cfg` means the load failed, and `log` says why, so the tests print it when a load that should
// pass does not. The node test goes on from the loaded configuration to a lookup by address, and
// the last test calls the pin parser directly, with no configuration at all.
class tls_settings : public config_test {};

// One word for `tls-iport` and the host and port it must split into; an empty host means the word
// named no address.
struct listen_case {
    const char* word;
    const char* host;
    const char* port;
};

class tls_listen : public config_test, public testing::WithParamInterface<listen_case> {};

TEST_P(tls_listen, splits_address_and_port) {
    const listen_case& c = GetParam();
    // The certificate and key lines are needed because `tls-iport` without them fails the load, as
    // bad_lines_fail_the_load checks.
    load_result r = load(std::string("tls-iport ") + c.word + "\ntls-certificate /x.pem\ntls-key /x.key\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    EXPECT_EQ(r.cfg->tls_listen_host, c.host);
    EXPECT_EQ(r.cfg->tls_iport, c.port);
}

// The brackets only keep the colons of an IPv6 address apart from the one before the port:
// `[::1]:4000` gives the host `::1`.
INSTANTIATE_TEST_SUITE_P(all, tls_listen,
                         testing::Values(listen_case{"24555", "", "24555"},
                                         listen_case{"127.0.0.1:4000", "127.0.0.1", "4000"},
                                         listen_case{"node.example:4000", "node.example", "4000"},
                                         listen_case{"[::1]:4000", "::1", "4000"}));

TEST_F(tls_settings, defaults_leave_tls_off) {
    load_result r = load("");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    EXPECT_TRUE(r.cfg->tls_iport.empty());
    EXPECT_EQ(r.cfg->tls_oport, "24555");
    EXPECT_TRUE(r.cfg->tls_ca_file.empty());
}

TEST_F(tls_settings, bad_lines_fail_the_load) {
    // Each pair is the text to load and a part of the message it must cause. The search is for a
    // substring, so a message may be cut short here.
    const char* const cases[][2] = {
        {"tls-iport ::1:4000\ntls-certificate /x\ntls-key /x", "an IPv6 address goes in brackets"},
        {"tls-iport [::1]4000\ntls-certificate /x\ntls-key /x", "expecting [address:]port"},
        {"tls-iport 127.0.0.1:\ntls-certificate /x\ntls-key /x", "bad port number"},
        {"tls-iport 4000", "'tls-certificate' and 'tls-key' must be defined for 'tls-iport'"},
        {"tls-iport 4000\ntls-certificate /x", "'tls-certificate' and 'tls-key' must be defined"},
        {"node 2:5020/7 h - -tls-pin", "`-tls-pin' option requires parameter"},
        {"node 2:5020/7 h - -tls-pin abcd", "abcd: expecting the SHA-256 of a public key"},
    };
    for (const auto& [lines, message] : cases) {
        load_result r = load(std::string(lines) + "\n");
        EXPECT_EQ(r.cfg, nullptr) << lines;
        EXPECT_NE(r.log.find(message), std::string::npos) << lines << "\n" << r.log;
    }
}

TEST_F(tls_settings, node_options_mark_tls_calls_and_their_pins) {
    const std::string base64 = "Bw9YR4miX26mnSZbSpbQ5POpHFhFa0L82IzgsOWRs3k=";
    const std::string hex = "070f584789a25f6ea69d265b4a96d0e4f3a91c58456b42fcd88ce0b0e591b379";
    load_result r = load("node 2:5020/7 h - -tls\n"
                         "node 2:5020/8 h - -tls-pin " + base64 + " -tls-pin " + hex + "\n"
                         "node 2:5020/9 h -\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    // Needs a finished load, since both the domains for parsing and the nodes for the lookup come
    // from `r.cfg`.
    auto find = [&](const char* text) {
        return node_with_defnode(*parse_ftn_address(text, r.cfg->domains), *r.cfg);
    };
    const node_record* plain_tls = find("2:5020/7@fidonet");
    const node_record* pinned = find("2:5020/8@fidonet");
    const node_record* plain = find("2:5020/9@fidonet");
    // Stops the test here if a lookup failed, before the pointers are followed below.
    ASSERT_TRUE(plain_tls && pinned && plain);
    EXPECT_EQ(plain_tls->tls, 1);
    EXPECT_TRUE(plain_tls->tls_pins.empty());
    EXPECT_EQ(pinned->tls, 1) << "a pin implies a TLS call";
    ASSERT_EQ(pinned->tls_pins.size(), 2u);
    EXPECT_EQ(pinned->tls_pins[0], pinned->tls_pins[1]) << "hex and base64 of one key";
    // The text form is base64 whichever form was read; its first four characters, `Bw9Y`, are the
    // bytes 07 0f 58 of the hex form.
    EXPECT_EQ(tls_pin_text(pinned->tls_pins[0]), base64);
    EXPECT_EQ(plain->tls, 0);
}

TEST(tls_pin, reads_both_forms_and_refuses_the_rest) {
    tls_pin pin{};
    EXPECT_TRUE(parse_tls_pin("07:0f:58:47:89:a2:5f:6e:a6:9d:26:5b:4a:96:d0:e4:f3:a9:1c:58:45:6b:42:fc:d8:8c:e0:b0:e5:91:b3:79", pin));
    EXPECT_EQ(pin[0], 0x07);
    EXPECT_EQ(pin[31], 0x79);
    EXPECT_FALSE(parse_tls_pin("070f584789a25f6ea69d265b4a96d0e4f3a91c58456b42fcd88ce0b0e591b3", pin))
        << "31 bytes";
    EXPECT_FALSE(parse_tls_pin("zz0f584789a25f6ea69d265b4a96d0e4f3a91c58456b42fcd88ce0b0e591b379", pin));
    EXPECT_FALSE(parse_tls_pin("Bw9YR4miX26mnSZbSpbQ5POpHFhFa0L82IzgsOWRs3k", pin)) << "no padding";
    // The length and the padding are right here; only the `!` lies outside the base64 alphabet.
    EXPECT_FALSE(parse_tls_pin("Bw9YR4miX26mnSZbSpbQ5POpHFhFa0L82IzgsOWRs3!=", pin));
    EXPECT_FALSE(parse_tls_pin("", pin));
}

}  // namespace
}  // namespace vornd::test
