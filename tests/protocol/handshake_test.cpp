// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/handshake.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "outbound/node_files.h"
#include "protocol/auth.h"
#include "protocol/handshake_fixture.h"
#include "protocol/option_lines.h"

namespace vornd {
namespace {

using test::contains;
using test::queued;

// Checks the login part of a session from both the calling and the answering end. A test loads a
// configuration, starts a session on a socket pair, feeds message text straight to the handlers,
// then compares session fields, log text and queued messages. load() has to come before start(),
// and the address before the password or M_OK that completes a login. Since take() empties the
// queue, a test that wants one particular reply first takes and drops the earlier messages.
class Handshake : public test::login_test {};

// The offset is in seconds east of UTC and moves both the clock and the printed zone. 1700000000
// is 22:13:20 UTC on 14 November, so -18000 gives 17:13:20 -0500, while 19800 (5 h 30 min) crosses
// midnight and gives 03:43:20 +0530 on the 15th.
TEST(BannerTime, OffsetFromTzoff)
{
    EXPECT_EQ(banner_time(0, 0L), "Thu,  1 Jan 1970 00:00:00 +0000");
    EXPECT_EQ(banner_time(0, 7200L), "Thu,  1 Jan 1970 02:00:00 +0200");
    EXPECT_EQ(banner_time(1700000000, -18000L), "Tue, 14 Nov 2023 17:13:20 -0500");
    EXPECT_EQ(banner_time(1700000000, 19800L), "Wed, 15 Nov 2023 03:43:20 +0530");
}

TEST(BannerTime, OffsetFromTheSystemZone)
{
    const char* old = std::getenv("TZ");
    // The value is copied because setenv() may invalidate the pointer that getenv() returned.
    std::string saved = old ? old : "";
    ::setenv("TZ", "XYZ-2", 1);
    ::tzset();
    // POSIX writes TZ offsets with the sign reversed: XYZ-2 lies two hours east of UTC, so the
    // system zone has to give +0200.
    std::string text = banner_time(1700000000, std::nullopt);
    if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(text, "Wed, 15 Nov 2023 00:13:20 +0200");
}

TEST_F(Handshake, AnsweringBannerStartsWithTheChallenge)
{
    load("");
    start();
    ASSERT_EQ(send_banner(s, *cfg), 1);
    std::vector<queued> sent = take();
    ASSERT_EQ(sent.size(), 8u);
    ASSERT_EQ(s.challenge.size(), 16u);
    EXPECT_EQ(sent[0], (queued{M_NUL, "OPT CRAM-MD5-" + hex_text(s.challenge.data(), 16)}));
    // 4 characters for "OPT ", 9 for "CRAM-MD5-" and 32 hex digits for the 16 challenge bytes.
    EXPECT_EQ(sent[0].text.size(), 4u + 9u + 32u);
    EXPECT_EQ(sent[1], (queued{M_NUL, "SYS Test Node"}));
    EXPECT_EQ(sent[2], (queued{M_NUL, "ZYZ Tester"}));
    EXPECT_EQ(sent[3], (queued{M_NUL, "LOC Nowhere"}));
    EXPECT_EQ(sent[4], (queued{M_NUL, "NDL TCP,IP"}));
    EXPECT_EQ(sent[5].text.substr(0, 5), "TIME ");
    EXPECT_EQ(sent[6], (queued{M_NUL, "VER vornd/1.0.4/Linux vornp/1.1"}));
    EXPECT_EQ(sent[7], (queued{M_ADR, " 2:5020/999@fidonet"}));
}

TEST_F(Handshake, BannerLeavesOnTheWireInOrder)
{
    no_cram_md5();
    load("");
    start();
    // The banner is only queued here; the loop below calls send_step() until the queue is empty
    // and out_count is zero. A result of 0 stops the test.
    send_banner(s, *cfg);
    while (!s.message_queue.empty() || s.out_count) ASSERT_NE(send_step(s, *cfg), 0);
    std::string first = test::message_frame(M_NUL, "SYS Test Node");
    std::string second = test::message_frame(M_NUL, "ZYZ Tester");
    EXPECT_EQ(test::read_exact(pair.b, first.size() + second.size()), first + second);
}

TEST_F(Handshake, AnsweringBannerWithDashMHasNoChallenge)
{
    no_cram_md5();
    load("");
    start();
    send_banner(s, *cfg);
    std::vector<queued> sent = take();
    EXPECT_TRUE(s.challenge.empty());
    EXPECT_EQ(sent.front(), (queued{M_NUL, "SYS Test Node"}));
    EXPECT_EQ(sent.size(), 7u);
}

// On a call the option line closes the banner, after the address, and no challenge opens it. The
// flags on the node line choose the words: -nd brings both NR and ND, -nr only NR, no flag
// neither.
TEST_F(Handshake, CallingBannerEndsWithItsOptions)
{
    load("node 2:5020/1 - -nd\nnode 2:5020/2 -\nnode 2:5020/3 - -nr\n");
    struct row {
        const char* node;
        const char* line;
    };
    for (row r : {row{"2:5020/1", "OPT NDA EXTCMD NR ND CRYPT GZ BZ2"},
                  row{"2:5020/2", "OPT NDA EXTCMD CRYPT GZ BZ2"},
                  row{"2:5020/3", "OPT NDA EXTCMD NR CRYPT GZ BZ2"}}) {
        restart(r.node);
        send_banner(s, *cfg);
        std::vector<queued> sent = take();
        ASSERT_EQ(sent.size(), 8u) << r.node << testing::PrintToString(sent);
        EXPECT_EQ(sent[0], (queued{M_NUL, "SYS Test Node"}));
        EXPECT_EQ(sent[6], (queued{M_ADR, " 2:5020/999@fidonet"}));
        EXPECT_EQ(sent[7], (queued{M_NUL, r.line})) << r.node;
    }
}

TEST_F(Handshake, OptionLinesWithEveryMethodAndCrypt)
{
    load("");
    start();
    s.own_extras = method_gz | method_bz2;
    s.crypt_mode = crypt_wanted;
    s.nr_flags = nr_wanted;
    s.nd_flags = nd_wanted;
    EXPECT_EQ(calling_option_line(s), "OPT NDA EXTCMD NR ND CRYPT GZ BZ2");
    s.crypt_mode = crypt_wanted | crypt_peer_asked;
    EXPECT_EQ(answering_option_line(s), "OPT EXTCMD NR ND NDA CRYPT GZ BZ2");
}

TEST(NrBug, VersionTexts)
{
    struct row {
        const char* text;
        bool bug;
    };
    for (row r : {row{"vornd/0.9/Win32 vornp/1.1", true}, row{"vornd/0.9.1/Linux vornp/1.0", true},
                  row{"vornd/0.9.4/x", true}, row{"vornd/0.9.3b/Win32 vornp/1.1", true},
                  row{"vornd/0.9.3 vornp/1.1", false}, row{"vornd/0.9.3bc/Win32", false},
                  row{"vornd/0.9.5/Linux", false}, row{"vornd/1.0.4/Linux vornp/1.1", false}})
        EXPECT_EQ(version_has_nr_bug(r.text), r.bug) << r.text;
}

TEST_F(Handshake, PeerLinesSetTheSessionFields)
{
    load("node 2:5020/1 -\n");
    start("2:5020/1");
    test::log_capture log;
    EXPECT_EQ(feed(M_NUL, "VER vornd/0.9.3a/Win32 vornp/1.1"), 1);
    EXPECT_EQ(s.remote_major, 1);
    EXPECT_EQ(s.remote_minor, 1);
    EXPECT_TRUE(s.remote_nr_bug);
    feed(M_NUL, "SYS " + std::string(200, 's'));
    feed(M_NUL, "ZYZ The Sysop");
    feed(M_NUL, "LOC Somewhere");
    feed(M_NUL, "FREQ");
    feed(M_NUL, "FREQ more");
    feed(M_NUL, "TRF 100 2000");
    feed(M_NUL, "OPT NR ND NDA CRYPT GZ BZ2 EXTCMD UNKNOWN");
    // The text holds the byte 0x01 and one backslash. The log has to escape both, the backslash as
    // \x5c, so that text from the peer cannot pass for an escape.
    feed(M_NUL, "NDL \x01\\bell");
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(s.remote_sysname, std::string(120, 's'));
    EXPECT_EQ(s.remote_sysop, "The Sysop");
    EXPECT_EQ(s.remote_location, "Somewhere");
    EXPECT_EQ(s.remote_freq_count, 2);
    EXPECT_EQ(s.nr_flags, nr_offer_minus1);
    EXPECT_EQ(s.nd_flags, nd_peer_asked | nd_peer_nda);
    EXPECT_EQ(s.crypt_mode, crypt_wanted | crypt_peer_asked);
    EXPECT_EQ(s.remote_extras, method_gz | method_bz2);
    EXPECT_TRUE(s.remote_extcmd);
    std::string text = log.text();
    for (const char* line : {"remote uses vornp v.1.1", "remote has NR bug, use workaround",
                             "Remote has 100b of mail and 2000b of files for us",
                             "Remote claims to have a FREQ for us", "Remote requests NR mode",
                             "Remote requests ND mode", "Remote supports asymmetric ND mode",
                             "Remote requests CRYPT mode", "Remote supports GZ mode",
                             "Remote supports BZ2 mode", "Remote supports EXTCMD mode",
                             "NDL \\x01\\x5cbell"})
        EXPECT_TRUE(contains(text, line)) << line;
}

// The protocol number needs both parts: no vornp at all, or vornp/1 without a minor, leaves 1.0 in
// place, checked as 1 * 100 + 0 = 100.
TEST_F(Handshake, VersionWithoutProtocolStaysOneZero)
{
    load("");
    start();
    feed(M_NUL, "VER vornd/1.0.4/Linux");
    feed(M_NUL, "VER vornd/1.0.4/Linux vornp/1");
    EXPECT_EQ(s.remote_major * 100 + s.remote_minor, 100);
    feed(M_NUL, "VER other vornp/1.0");
    EXPECT_EQ(s.remote_major * 100 + s.remote_minor, 100);
    EXPECT_FALSE(s.remote_nr_bug);
}

TEST_F(Handshake, ChallengeIsTakenOnlyByACaller)
{
    load("node 2:5020/1 -\n");
    start();
    feed(M_NUL, "OPT CRAM-MD5-00112233");
    EXPECT_TRUE(s.challenge.empty() || s.challenge.size() == 16u);  // only our own
    restart("2:5020/1");
    feed(M_NUL, "OPT CRAM-MD5-00112233");
    EXPECT_EQ(s.challenge, (std::vector<unsigned char>{0, 0x11, 0x22, 0x33}));
    // A challenge line for another digest clears the four bytes stored before, so no stale
    // challenge is left to answer.
    feed(M_NUL, "OPT CRAM-SHA1-00112233");
    EXPECT_TRUE(s.challenge.empty());
}

TEST_F(Handshake, ErrorAndBusyEndTheSession)
{
    load("");
    start();
    test::log_capture log;
    EXPECT_EQ(feed(M_ERR, "Bad\x02password"), 0);
    EXPECT_EQ(feed(M_BSY, "Too many servers"), 0);
    std::string text = log.text();
    EXPECT_TRUE(contains(text, "rerror: Bad\\x02password"));
    EXPECT_TRUE(contains(text, "got M_BSY: Too many servers"));
}

TEST_F(Handshake, BusyOnACallRecordsAFailedTry)
{
    load("try 5\nnode 2:5020/1 -\n");
    start("2:5020/1");
    EXPECT_EQ(feed(M_BSY, "All AKAs are busy"), 0);
    EXPECT_EQ(read_try(s.called_node->address, *cfg).failed, 1u);
}

TEST_F(Handshake, OkIsRefusedByTheAnsweringSide)
{
    load("");
    start();
    EXPECT_EQ(feed(M_OK, "secure"), 0);
    EXPECT_EQ(s.auth_state, auth_none);
}

TEST_F(Handshake, OkBeforeTheAddressExchangeEndsTheCall)
{
    load("node 2:5020/1 - secret\n");
    start("2:5020/1");
    EXPECT_EQ(feed(M_OK, "secure"), 0);
    EXPECT_EQ(s.auth_state, auth_none);
}

// The node has a password, so the session counts as secure and uses the protected inbound although
// the remote says non-secure. CRYPT, set by hand below, has to be given up.
TEST_F(Handshake, NonSecureOkOfAProtectedCall)
{
    load("node 2:5020/1 - secret\n");
    start("2:5020/1");
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet"), 1);
    s.crypt_mode = crypt_wanted | crypt_peer_asked;
    test::log_capture log;
    EXPECT_EQ(feed(M_OK, "non-secure"), 1);
    EXPECT_EQ(s.auth_state, auth_secure);
    EXPECT_EQ(s.crypt_mode, 0);
    EXPECT_EQ(s.inbound, cfg->inbound);
    EXPECT_TRUE(contains(log.text(), "Warning: remote set UNSECURE session"));
    EXPECT_TRUE(contains(log.text(), "pwd protected session (plain text)"));
    EXPECT_TRUE(s.has_queue);
    // A second verdict changes nothing.
    EXPECT_EQ(feed(M_OK, "secure"), 1);
}

// With -nd on the node, ND or NDA from the peer keeps ND; plain EXTCMD drops it but leaves the NR
// that -nd brings along. A peer's ND also adds nr_offer_minus1. For a node without flags the same
// ND ends with both fields at 0.
TEST_F(Handshake, CallerKeepsNdOnlyWhenBothSidesAgree)
{
    load("node 2:5020/1 - -nd\nnode 2:5020/2 -\n");
    struct row {
        const char* node;
        const char* opt;
        int nd;
        int nr;
    };
    for (row r : {row{"2:5020/1", "OPT EXTCMD", 0, nr_wanted},
                  row{"2:5020/1", "OPT ND", nd_peer_asked | nd_wanted, nr_wanted | nr_offer_minus1},
                  row{"2:5020/1", "OPT NDA", nd_wanted | nd_peer_nda, nr_wanted},
                  row{"2:5020/2", "OPT ND", 0, 0}}) {
        restart(r.node);
        feed(M_NUL, r.opt);
        ASSERT_EQ(feed(M_ADR, std::string(" ") + r.node + "@fidonet"), 1);
        ASSERT_EQ(feed(M_OK, "non-secure"), 1);
        EXPECT_EQ(s.auth_state, auth_nonsecure);
        EXPECT_EQ(s.inbound, cfg->inbound_nonsecure);
        EXPECT_EQ(s.nd_flags, r.nd) << r.node << " " << r.opt;
        EXPECT_EQ(s.nr_flags, r.nr) << r.node << " " << r.opt;
    }
}

// For a node with -nd, a peer's NDA is answered with ND NDA, ND NDA with ND alone, and neither
// word with just NR. A node without flags still follows a peer's ND, but not its NR.
TEST_F(Handshake, AnsweringSideOptionReply)
{
    load("node 2:5020/1 - -nd\nnode 2:5020/2 -\n");
    struct row {
        const char* node;
        const char* opt;
        const char* reply;
    };
    for (row r : {row{"2:5020/1", "OPT NDA", "OPT EXTCMD NR ND NDA GZ BZ2"},
                  row{"2:5020/1", "OPT ND NDA", "OPT EXTCMD NR ND GZ BZ2"},
                  row{"2:5020/1", "OPT EXTCMD", "OPT EXTCMD NR GZ BZ2"},
                  row{"2:5020/2", "OPT ND", "OPT EXTCMD ND GZ BZ2"},
                  row{"2:5020/2", "OPT NR CRYPT", "OPT EXTCMD GZ BZ2"}}) {
        restart();
        feed(M_NUL, r.opt);
        ASSERT_EQ(feed(M_ADR, std::string(" ") + r.node + "@fidonet"), 1);
        // Messages queued by the address are dropped, so the comparison below sees just what M_PWD
        // causes: the options, then M_OK.
        take();
        ASSERT_EQ(feed(M_PWD, "-"), 1);
        EXPECT_EQ(take(), (std::vector<queued>{{M_NUL, r.reply}, {M_OK, "non-secure"}}))
            << r.node << " " << r.opt;
        EXPECT_EQ(s.crypt_mode, 0);
    }
}

// The peer sends no OPT line: its version alone adds nr_offer_minus1 to the nr_wanted that comes
// from the node's -nr.
TEST_F(Handshake, BuggyNrPeerGetsOffsetMinusOne)
{
    load("node 2:5020/1 - -nr\n");
    start();
    feed(M_NUL, "VER vornd/0.9.2/Win32 vornp/1.0");
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet"), 1);
    test::log_capture log;
    ASSERT_EQ(feed(M_PWD, "-"), 1);
    EXPECT_EQ(s.nr_flags, nr_wanted | nr_offer_minus1);
    EXPECT_TRUE(contains(log.text(), "Turn on NR-mode with this link (remote has buggy NR)"));
}

TEST_F(Handshake, LoginTakesTheNodesInboundBox)
{
    load("node 2:5020/1 - secret f - " + tree.path("box") + "\n");
    start();
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet"), 1);
    ASSERT_EQ(feed(M_PWD, "secret"), 1);
    EXPECT_EQ(s.inbound, tree.path("box"));
    EXPECT_EQ(s.messages_in_batch, 0);
}

TEST_F(Handshake, TrafficInfoAnnouncesTheQueue)
{
    load("prescan\nnode 2:5020/1 -\n");
    // The name is net and node in hex, four digits each: 5020 is 139c and 1 is 0001.
    tree.write("out/outbound/139c0001.out", std::string(100, 'm'));
    tree.write("out/outbound/139c0001.req", "FILES\r\n");
    start();
    feed(M_NUL, "VER other/1 vornp/1.0");
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet"), 1);
    take();
    ASSERT_EQ(feed(M_PWD, "-"), 1);
    std::vector<queued> sent = take();
    ASSERT_GE(sent.size(), 4u);
    // Mail bytes come first, then file bytes: 100 for the .out and 7 for the request, "FILES" plus
    // CR and LF. The request also causes the FREQ line.
    EXPECT_EQ(sent[0], (queued{M_NUL, "TRF 100 7"}));
    EXPECT_EQ(sent[1], (queued{M_NUL, "FREQ"}));
    EXPECT_EQ(sent[2].text.substr(0, 3), "OPT");
    EXPECT_TRUE(s.has_queue);
    EXPECT_EQ(s.queue.size(), 2u);
}

// Mail waits as in the previous test, but the login has no password, so no TRF line may come
// before the options and no queue is built.
TEST_F(Handshake, SendIfPwdWithholdsTheOutbound)
{
    load("prescan\nsend-if-pwd\nnode 2:5020/1 -\n");
    tree.write("out/outbound/139c0001.out", std::string(100, 'm'));
    start();
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet"), 1);
    take();
    ASSERT_EQ(feed(M_PWD, "-"), 1);
    EXPECT_EQ(take().front().text.substr(0, 3), "OPT");
    EXPECT_FALSE(s.has_queue);
}

}  // namespace
}  // namespace vornd

namespace vornd {
namespace {

// The option exchange cannot switch CRYPT on while this side never asks for it; when
// it does, the states are keyed once the login is protected by a digest.
TEST_F(Handshake, CryptFollowsTheLogin)
{
    load("node 2:5020/1 - secret\n");
    start();
    // The banner has to be sent first, because it creates the challenge that the response to M_PWD
    // is computed from.
    send_banner(s, *cfg);
    take();
    s.crypt_mode = 0;  // as started with -r
    feed(M_NUL, "OPT CRYPT");
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet"), 1);
    ASSERT_EQ(feed(M_PWD, *cram_response("secret", s.challenge)), 1);
    // The peer's wish alone is not enough: the mode stays 0 and the reply leaves out CRYPT.
    EXPECT_EQ(s.crypt_mode, 0);
    EXPECT_EQ(take().front(), (queued{M_NUL, "OPT EXTCMD GZ BZ2"}));

    restart();
    send_banner(s, *cfg);
    take();
    EXPECT_EQ(s.crypt_mode, crypt_wanted);
    feed(M_NUL, "OPT CRYPT");
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet"), 1);
    test::log_capture log;
    ASSERT_EQ(feed(M_PWD, *cram_response("secret", s.challenge)), 1);
    EXPECT_EQ(take().front(), (queued{M_NUL, "OPT EXTCMD CRYPT GZ BZ2"}));
    EXPECT_EQ(s.crypt_mode, crypt_on);
    EXPECT_TRUE(contains(log.text(), "session in CRYPT mode"));
    crypt_keys out, in;
    // Keys derived afresh from the same password must equal those the login stored, checked with
    // one key for each direction.
    crypt_key_session(out, in, "secret", false);
    EXPECT_EQ(s.out_keys.key0, out.key0);
    EXPECT_EQ(s.in_keys.key2, in.key2);
}

}  // namespace
}  // namespace vornd
