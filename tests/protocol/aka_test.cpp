// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/aka.h"

#include <gtest/gtest.h>

#include "outbound/busy.h"
#include "protocol/handshake.h"
#include "protocol/handshake_fixture.h"

namespace vornd {
namespace {

using test::contains;
using test::queued;

// Feeds M_ADR frames to a login session and checks how the peer's addresses are accepted, dropped,
// locked or refused, and which addresses are presented in return. A test loads a configuration,
// opens a session with start() or restart(), then calls feed(), which gives 1 while the session
// may go on and 0 when it must end. The results are read from the session s, from the frames sent
// and from the captured log. Locks taken with bsy_add stand for another session and are removed by
// the test itself.
class AddressExchange : public test::login_test {
protected:
    // Needs a loaded configuration and a valid address, since the parse result is dereferenced
    // unchecked. Expansion fills in omitted parts such as the domain, so that the lock functions
    // get a complete address.
    ftn_address addr(const char* text)
    {
        ftn_address a = *parse_ftn_address(text, cfg->domains);
        expand_ftn_address(a, cfg->addresses, cfg->domains);
        return a;
    }
    // Returns the addresses in the order the session keeps them, including busy ones that were not
    // accepted.
    std::vector<std::string> remotes()
    {
        std::vector<std::string> out;
        for (const ftn_address& a : s.remote_addresses) out.push_back(format_ftn_address(a));
        return out;
    }
};

// These come on top of 2:5020/999, which leads the full list in the expected texts.
const char* const own_lines = "address 2:5020/998\naddress 1:100/1\n";

// A pattern with "!" matches everyone outside it, so "hide-aka 1:100/1 !1:*" hides the address
// from callers that have nothing in zone 1. The row with 1:200/1 and 2:5020/1 shows that one
// address in zone 1 is enough to see it. An address both hidden and presented again moves to the
// end of the list.
TEST_F(AddressExchange, HideAndPresentRules)
{
    struct row {
        const char* rules;
        const char* called;     // a call to this node, or an incoming session
        const char* presented;  // the caller's M_ADR (incoming)
        const char* text;       // our M_ADR
    };
    const row rows[] = {
        {"", "2:5020/1", nullptr, " 2:5020/999@fidonet 2:5020/998@fidonet 1:100/1@fidonet"},
        {"hide-aka 2:5020/998 *\n", "2:5020/1", nullptr, " 2:5020/999@fidonet 1:100/1@fidonet"},
        {"hide-aka 1:100/1 !1:*\n", "2:5020/1", nullptr, " 2:5020/999@fidonet 2:5020/998@fidonet"},
        {"hide-aka 1:100/1 !1:*\n", "1:200/1", nullptr,
         " 2:5020/999@fidonet 2:5020/998@fidonet 1:100/1@fidonet"},
        {"hide-aka 2:5020/999 2:5020/1.0@fidonet\npresent-aka 2:5020/999 2:*\n", "2:5020/1", nullptr,
         " 2:5020/998@fidonet 1:100/1@fidonet 2:5020/999@fidonet"},
        {"hide-aka 1:100/1 *\n", nullptr, " 2:5020/1@fidonet", " 2:5020/999@fidonet 2:5020/998@fidonet"},
        {"hide-aka 1:100/1 !1:*\n", nullptr, " 1:200/1@fidonet 2:5020/1@fidonet",
         " 2:5020/999@fidonet 2:5020/998@fidonet 1:100/1@fidonet"},
    };
    for (const row& r : rows) {
        load(std::string(own_lines) + r.rules + "node 2:5020/1 -\nnode 1:200/1 -\n");
        // A null address makes the session an incoming one, which the branch below relies on.
        restart(r.called);
        test::log_capture log;
        if (r.called) {
            send_banner(s, *cfg);
            EXPECT_EQ(last_of(M_ADR), (queued{M_ADR, r.text})) << r.rules;
        } else {
            send_banner(s, *cfg);
            // With rules the answering side waits for the caller's addresses.
            EXPECT_EQ(last_of(M_ADR).type, *r.rules ? -1 : M_ADR) << r.rules;
            // The caller's addresses decide which rules apply, so our own M_ADR can go out only
            // after this frame.
            ASSERT_EQ(feed(M_ADR, r.presented), 1);
            EXPECT_EQ(last_of(M_ADR), (queued{M_ADR, r.text})) << r.rules;
        }
        std::string text = log.text();
        // The log is checked just for the rows whose rules contain this text.
        if (contains(r.rules, "hide-aka 2:5020/998 *")) {
            EXPECT_TRUE(contains(text, "hiding aka 2:5020/998@fidonet"));
        }
        if (contains(r.rules, "present-aka")) {
            EXPECT_TRUE(contains(text, "presenting aka 2:5020/999@fidonet"));
        }
    }
}

TEST_F(AddressExchange, EveryFreeAddressIsAcceptedAndLocked)
{
    load("node 2:5020/1 -\n");
    start();
    test::log_capture log;
    // Tabs and a trailing CR LF must separate addresses as well as blanks do.
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet\t2:5020/1.1@fidonet\r\n"), 1);
    EXPECT_EQ(remotes(), (std::vector<std::string>{"2:5020/1@fidonet", "2:5020/1.1@fidonet"}));
    EXPECT_EQ(s.accepted_count, 2);
    EXPECT_TRUE(s.listed);
    // bsy_test gives 0 while an address is locked and 1 when it is free.
    EXPECT_EQ(bsy_test(addr("2:5020/1"), 'b', *cfg), 0);
    EXPECT_EQ(bsy_test(addr("2:5020/1.1"), 'b', *cfg), 0);
    std::string text = log.text();
    EXPECT_TRUE(contains(text, "addr: 2:5020/1@fidonet"));
    EXPECT_TRUE(contains(text, "addr: 2:5020/1.1@fidonet"));
    EXPECT_TRUE(contains(text, "Remote IP not checked"));
    // The session is closed by hand so that the test can see the lock released; started is cleared
    // to record that.
    session_deinit(s, *cfg);
    started = false;
    EXPECT_EQ(bsy_test(addr("2:5020/1"), 'b', *cfg), 1);
}

// The address has neither a domain nor a leading blank, and no node entry, so it is accepted but
// the session is not listed.
TEST_F(AddressExchange, AddressWithoutDomainTakesItsZonesDomain)
{
    load("");
    start();
    ASSERT_EQ(feed(M_ADR, "2:5020/7"), 1);
    EXPECT_EQ(remotes(), (std::vector<std::string>{"2:5020/7@fidonet"}));
    EXPECT_FALSE(s.listed);
}

TEST_F(AddressExchange, BusyAddressOfAnOpenNodeIsSkipped)
{
    load("node 2:5020/1 -\n");
    start();
    ASSERT_EQ(bsy_add(addr("2:5020/1.1"), 'b', *cfg), 1);  // another session holds it
    test::log_capture log;
    ASSERT_EQ(feed(M_ADR, " 2:5020/1.1@fidonet 2:5020/1@fidonet"), 1);
    // The accepted address moves ahead of the busy one, although the peer sent them the other way
    // round. With accepted_count 1, only the first entry belongs to the session.
    EXPECT_EQ(remotes(), (std::vector<std::string>{"2:5020/1@fidonet", "2:5020/1.1@fidonet"}));
    EXPECT_EQ(s.accepted_count, 1);
    EXPECT_EQ(s.busy_count, 1);
    EXPECT_TRUE(contains(log.text(), "addr: 2:5020/1.1@fidonet (n/a or busy)"));
    bsy_remove(addr("2:5020/1.1"), 'b', *cfg);
}

// A busy address on a node with a password is not merely skipped: the whole session is refused
// with M_BSY.
TEST_F(AddressExchange, BusyAddressOfAProtectedNodeEndsTheSession)
{
    load("node 2:5020/1 - secret\n");
    start();
    ASSERT_EQ(bsy_add(addr("2:5020/1"), 'b', *cfg), 1);
    test::log_capture log;
    EXPECT_EQ(feed(M_ADR, " 2:5020/1@fidonet"), 0);
    EXPECT_EQ(take(), (std::vector<queued>{{M_BSY, "Secure AKA 2:5020/1@fidonet busy"}}));
    EXPECT_TRUE(contains(log.text(), "Secure AKA 2:5020/1@fidonet busy, drop the session"));
    bsy_remove(addr("2:5020/1"), 'b', *cfg);
}

// Skipping the busy address of an open node leaves nothing accepted, so the session ends with a
// different text from the one for a protected node.
TEST_F(AddressExchange, NoAcceptedAddress)
{
    load("node 2:5020/1 -\n");
    start();
    ASSERT_EQ(bsy_add(addr("2:5020/1"), 'b', *cfg), 1);
    EXPECT_EQ(feed(M_ADR, " 2:5020/1@fidonet"), 0);
    EXPECT_EQ(take(), (std::vector<queued>{{M_BSY, "No AKAs in common domains or all AKAs are busy"}}));
    bsy_remove(addr("2:5020/1"), 'b', *cfg);
}

// Repeats are dropped both within one frame and across two. In the second frame the address is
// already locked by this very session; taking that lock for another session's would end the login,
// because the node has a password.
TEST_F(AddressExchange, RepeatedAddressIsTakenOnce)
{
    load("node 2:5020/1 - secret\n");
    start();
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet 2:5020/1@fidonet"), 1);
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet 2:5020/2@fidonet"), 1);
    EXPECT_EQ(remotes(), (std::vector<std::string>{"2:5020/1@fidonet", "2:5020/2@fidonet"}));
}

TEST_F(AddressExchange, BadAddressesAreRefused)
{
    load("");
    // One bad item spoils the whole frame, even after a valid address, as the second text shows.
    // Each text needs a new session because the refusal ends the current one.
    for (const char* text : {" 2:5020", " 2:5020/1@fidonet garbage!", " @fidonet", " 2:5020/x", " /1"}) {
        restart();
        test::log_capture log;
        EXPECT_EQ(feed(M_ADR, text), 0) << text;
        EXPECT_EQ(take(), (std::vector<queued>{{M_ERR, "Bad address"}})) << text;
        EXPECT_TRUE(contains(log.text(), "remote passed bad address: `")) << text;
    }
}

// Without the called address among those presented, the caller gives up before sending its
// password.
TEST_F(AddressExchange, CallerNeedsTheCalledAddress)
{
    load("try 5\nnode 2:5020/1 -\n");
    start("2:5020/1");
    test::log_capture log;
    EXPECT_EQ(feed(M_ADR, " 2:5020/2@fidonet"), 0);
    EXPECT_TRUE(contains(log.text(), "called 2:5020/1@fidonet, but remote has no such AKA"));
    EXPECT_EQ(last_of(M_PWD).type, -1);
}

// When 2:5020/1 appears, the shared 2:5020/900 is added behind it. A peer that presents the shared
// address itself has it removed, and as no other address is left the session ends.
TEST_F(AddressExchange, SharedAddresses)
{
    load("node 2:5020/1 -\nshare 2:5020/900 2:5020/1\n");
    start();
    test::log_capture log;
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet"), 1);
    EXPECT_EQ(remotes(), (std::vector<std::string>{"2:5020/1@fidonet", "2:5020/900@fidonet"}));
    EXPECT_TRUE(contains(log.text(), "shared aka 2:5020/900@fidonet is added"));

    restart();
    test::log_capture log2;
    EXPECT_EQ(feed(M_ADR, " 2:5020/900@fidonet"), 0);
    std::string text = log2.text();
    EXPECT_TRUE(contains(text, "shared aka `2:5020/900@fidonet' used by node  2:5020/900@fidonet"));
    EXPECT_TRUE(contains(text, "all akas was removed as shared"));
}

// On a call the password of the called node stands, and only the conflicting address is dropped.
// An incoming session has no such reference, so its password becomes empty, which marks it as
// failed, unlike "-" for no password. The frame still gives 1 in both cases.
TEST_F(AddressExchange, InconsistentPasswords)
{
    load("node 2:5020/1 - secret\nnode 2:5020/2 - other\n");
    start("2:5020/1");
    test::log_capture log;
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet 2:5020/2@fidonet"), 1);
    EXPECT_EQ(remotes(), (std::vector<std::string>{"2:5020/1@fidonet"}));
    EXPECT_EQ(s.password, "secret");
    EXPECT_TRUE(contains(log.text(), "inconsistent pwd settings for this node, aka 2:5020/2@fidonet dropped"));

    restart();
    test::log_capture log2;
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet 2:5020/2@fidonet"), 1);
    EXPECT_EQ(remotes(), (std::vector<std::string>{"2:5020/1@fidonet"}));
    EXPECT_EQ(s.password, "");
    std::string text = log2.text();
    EXPECT_TRUE(contains(text, "inconsistent pwd settings for this node"));
    // The message must not reveal either configured password.
    EXPECT_FALSE(contains(text, "secret"));
    EXPECT_FALSE(contains(text, "other"));
}

// One node with -md is enough to set the flag for the session when the passwords agree.
TEST_F(AddressExchange, MatchingPasswordsCombineTheMd5Setting)
{
    load("node 2:5020/1 - secret\nnode 2:5020/2 - secret -md\n");
    start();
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet 2:5020/2@fidonet"), 1);
    EXPECT_EQ(s.accepted_count, 2);
    EXPECT_EQ(s.password, "secret");
    EXPECT_EQ(s.md_flag, 1);
}

TEST_F(AddressExchange, IpChecks)
{
    struct row {
        const char* node;
        int result;
        queued sent;
        const char* logged;
    };
    // A sent type of -1 means that no M_ERR went out. With "-" for the host there is nothing to
    // compare: -ip lets the address pass, -sip drops it. A mismatch on a node with a password
    // gives "Bad source IP"; on an open node the address is dropped, and "Bad remote IP" follows
    // only if no other address has a node. In a host list one matching entry is enough.
    const row rows[] = {
        {"node 2:5020/1 127.0.0.1 -ip\n", 1, {-1, ""}, "Remote IP matched"},
        {"node 2:5020/1 127.0.0.1 secret -sip\n", 1, {-1, ""}, "Remote IP matched"},
        {"node 2:5020/1 - -ip\n", 1, {-1, ""}, "Remote IP not checked"},
        {"node 2:5020/1 - -sip\n", 0, {M_ERR, "Bad remote IP"}, "Addr 2:5020/1@fidonet dropped - unresolvable IP"},
        {"node 2:5020/1 127.0.0.2 -ip\n", 0, {M_ERR, "Bad remote IP"},
         "Addr 2:5020/1@fidonet dropped - not from allowed IP"},
        {"node 2:5020/1 127.0.0.2 -ip\nnode 2:5020/3 -\n", 1, {-1, ""}, "Remote IP not checked"},
        {"node 2:5020/1 127.0.0.2 secret -ip\n", 0, {M_ERR, "Bad source IP"},
         "addr: 2:5020/1@fidonet (not from allowed remote address)"},
        {"node 2:5020/1 - secret -sip\n", 0, {M_ERR, "Bad source IP"}, "addr: 2:5020/1@fidonet (unresolvable)"},
        {"node 2:5020/1 127.0.0.2,127.0.0.1 -sip\n", 1, {-1, ""}, "Remote IP matched"},
    };
    for (const row& r : rows) {
        load(r.node);
        restart(nullptr, true);
        test::log_capture log;
        // 2:5020/3 has no node entry unless the row gives one: it keeps the session alive
        // for the final check of the IP state.
        EXPECT_EQ(feed(M_ADR, " 2:5020/1@fidonet 2:5020/3@fidonet"), r.result) << r.node;
        EXPECT_EQ(last_of(M_ERR), r.sent) << r.node;
        EXPECT_TRUE(contains(log.text(), r.logged)) << r.node << log.text();
    }
}

// The first address fails -sip for lack of a host, but the second has a node entry, so the session
// continues with that one alone.
TEST_F(AddressExchange, DroppedAddressIsForgivenWhenAnotherHasANode)
{
    load("node 2:5020/1 - -sip\nnode 2:5020/2 -\n");
    start(nullptr, true);
    EXPECT_EQ(feed(M_ADR, " 2:5020/1@fidonet 2:5020/2@fidonet"), 1);
    EXPECT_EQ(remotes(), (std::vector<std::string>{"2:5020/2@fidonet"}));
}

// In a session with a password the -nd of the open node 2 is ignored and only the -nr of node 1
// counts. When node 2 comes alone its -nd applies, and it brings nr_wanted with it.
TEST_F(AddressExchange, WishesFollowThePasswordOfTheSession)
{
    load("node 2:5020/1 - secret -nr\nnode 2:5020/2 - -nd\n");
    start();
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet 2:5020/2@fidonet"), 1);
    EXPECT_EQ(s.nr_flags, nr_wanted);
    EXPECT_EQ(s.nd_flags, 0);

    restart();
    ASSERT_EQ(feed(M_ADR, " 2:5020/2@fidonet"), 1);
    EXPECT_EQ(s.nr_flags, nr_wanted);
    EXPECT_EQ(s.nd_flags, nd_wanted);
}

TEST_F(AddressExchange, SessionRates)
{
    // The value before the slash limits sending and the one after it receiving. 10k is 10 * 1024 =
    // 10240, and a percentage is kept apart from an absolute rate.
    load("node 2:5020/1 - -bw 10k/50%%\nnode 2:5020/2 - -bw 4k/-\n");
    start();
    test::log_capture log;
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet"), 1);
    EXPECT_EQ(s.send_limit.session_rate, 10240);
    EXPECT_EQ(s.send_limit.session_percent, 0);
    EXPECT_EQ(s.recv_limit.session_rate, 0);
    EXPECT_EQ(s.recv_limit.session_percent, 50);
    EXPECT_TRUE(contains(log.text(), "Session send rate limit is 10k cps or 0%"));
    EXPECT_TRUE(contains(log.text(), "Session recv rate limit is - cps or 50%"));

    restart();
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet 2:5020/2@fidonet"), 1);
    // 4k is 4096, below the 10240 of the first node. For receiving, the "-" of node 2 lifts the
    // limit altogether instead of leaving the 50 percent of node 1.
    EXPECT_EQ(s.send_limit.session_rate, 4096);   // the smaller one
    EXPECT_EQ(s.recv_limit.session_percent, 0);   // 2:5020/2 receives unlimited
    EXPECT_EQ(s.recv_limit.session_rate, 0);
}

// The address has no entry of its own, so listed stays false, yet the defnode still supplies the
// rates: 2k is 2048 for sending, 20 percent for receiving.
TEST_F(AddressExchange, DefaultNodeRates)
{
    load("defnode - -bw 2k/20%%\n");
    start();
    ASSERT_EQ(feed(M_ADR, " 2:5020/5@fidonet"), 1);
    EXPECT_FALSE(s.listed);
    EXPECT_EQ(s.send_limit.session_rate, 2048);
    EXPECT_EQ(s.recv_limit.session_percent, 20);
}

}  // namespace
}  // namespace vornd

namespace vornd {
namespace {

// Once M_PWD has settled the session as one without a password, a later address whose node has one
// must not join it. Only that address is dropped: 2:5020/3 in the same frame is still taken, and
// the session password stays "-".
TEST_F(AddressExchange, LaterAddressCannotBringAPasswordIntoAnOpenSession)
{
    load("node 2:5020/1 -\nnode 2:5020/2 - secret\n");
    start();
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet"), 1);
    ASSERT_EQ(feed(M_PWD, "-"), 1);
    ASSERT_EQ(s.auth_state, auth_nonsecure);
    test::log_capture log;
    EXPECT_EQ(feed(M_ADR, " 2:5020/2@fidonet 2:5020/3@fidonet"), 1);
    EXPECT_EQ(remotes(), (std::vector<std::string>{"2:5020/1@fidonet", "2:5020/3@fidonet"}));
    EXPECT_EQ(s.password, "-");
    EXPECT_TRUE(contains(log.text(), "inconsistent pwd settings for this node, aka 2:5020/2@fidonet dropped"));
}

}  // namespace
}  // namespace vornd
