// SPDX-License-Identifier: GPL-2.0-or-later
// The node table: node, defnode and share lines, add_node's update rules, find_node,
// node_with_defnode and its defnode fall-back and expiry, and the walk in address order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/clock.h"
#include "config/nodes.h"
#include "runtime/threads.h"
#include "config_fixture.h"

namespace vornd::test {
namespace {

// Loads small configuration texts through the fixture and checks what the node table holds
// afterwards. A load gives back the configuration, null on failure, and the log text, so the tests
// check the pointer before they look up entries for the addresses fido builds in zone 2, net 5020.
// The first tests read stored entries through the index; later ones use node_with_defnode,
// find_node and foreach_node, where the defnode and an entry's expiry decide what is added or
// rewritten. The last tests run such rewrites in one thread, changing the defnode under
// node_table_lock, while other threads read.
ftn_address fido(int node, int point = 0) { return ftn_address{"fidonet", 2, 5020, node, point}; }

// Goes to the index directly, so a test sees the entry as the load stored it, without the "-" host
// list or the defnode settings that node_with_defnode may fill in. Null means the address has no
// entry.
const node_record* entry(const config_set& c, const ftn_address& a) {
    auto it = c.nodes.index.find(node_index_key(a));
    return it == c.nodes.index.end() ? nullptr : it->second;
}

TEST_F(config_test, a_node_line_fills_hosts_password_and_flavour) {
    load_result r = load("node 2:5020/1 * secret c\n"
                         "node 2:5020/2 host.example:24555 a,-,c Crash " + tree.path("in") + "/ -nd -sip -nohc\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    const node_record* one = entry(*r.cfg, fido(1));
    ASSERT_NE(one, nullptr);
    // The value tells where an entry came from: 1 for a node line, 2 for a password file, 0 for an
    // entry made from the defnode.
    EXPECT_EQ(one->listed, 1);
    EXPECT_EQ(one->hosts, "*");
    // Without commas the one password serves all three uses.
    EXPECT_EQ(one->password, "secret");
    EXPECT_EQ(one->packet_password, "secret");
    EXPECT_EQ(one->out_password, "secret");
    EXPECT_EQ(one->flavour, 'c');
    EXPECT_EQ(one->send_rate, rate_not_set);

    const node_record* two = entry(*r.cfg, fido(2));
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->password, "a");
    // In a,-,c the dash leaves the packet password without a value, which differs from the empty
    // part in the next test, where the first password is taken instead.
    EXPECT_FALSE(two->packet_password.has_value());
    EXPECT_EQ(two->out_password, "c");
    // Just the first letter of Crash is stored, and its case is kept: C here, c for the node
    // above.
    EXPECT_EQ(two->flavour, 'C');
    // The line names the directory with a slash at the end; the stored path has none.
    EXPECT_EQ(two->outbox, tree.path("in"));
    // The line has -nd but no -nr, yet both fields are set. The reverse does not hold:
    // node_options below gives -nr alone and nd stays 0.
    EXPECT_EQ(two->nr, 1);
    EXPECT_EQ(two->nd, 1);
    // -sip is stored as 2, where plain -ip gives 1. In the same way -nohc gives -1, where -hc
    // gives 1.
    EXPECT_EQ(two->ip, 2);
    EXPECT_EQ(two->hc, -1);
}

TEST_F(config_test, a_third_comma_stays_in_the_password_for_outgoing_calls) {
    load_result r = load("node 2:5020/1 - p,,x,y\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    const node_record* n = entry(*r.cfg, fido(1));
    EXPECT_EQ(n->password, "p");
    EXPECT_EQ(n->packet_password, "p");  // an empty part counts as absent
    // The first two commas separate the parts and the rest is left whole: p,,x,y becomes p, an
    // empty part and x,y.
    EXPECT_EQ(n->out_password, "x,y");
}

// A second line for the same address updates the existing entry instead of adding one, so the
// table still has one entry. The password is the exception to the update: it stays as first set.
TEST_F(config_test, the_first_password_of_a_node_wins) {
    load_result r = load("node 2:5020/1 - first\nnode 2:5020/1 host.example second h -md\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    const node_record* n = entry(*r.cfg, fido(1));
    EXPECT_EQ(n->password, "first");
    EXPECT_EQ(n->hosts, "host.example");  // everything else is updated
    EXPECT_EQ(n->flavour, 'h');
    EXPECT_EQ(n->md, 1);
    EXPECT_EQ(r.cfg->nodes.entries.size(), 1u);
}

// Too long a password does not fail the load: of the 60 characters the first 40 are kept.
TEST_F(config_test, a_long_password_is_cut_to_40_characters) {
    load_result r = load("node 2:5020/1 - " + std::string(60, 'p') + "\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    EXPECT_EQ(entry(*r.cfg, fido(1))->password, std::string(40, 'p'));
}

TEST_F(config_test, node_options) {
    load_result r = load("node 2:5020/1 -nr -ip -hc -noproxy -nomd -bw 10k/-\n"
                         "node 2:5020/2 -bw 5 -6\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    const node_record* one = entry(*r.cfg, fido(1));
    EXPECT_EQ(one->nr, 1);
    EXPECT_EQ(one->nd, 0);
    EXPECT_EQ(one->ip, 1);
    EXPECT_EQ(one->hc, 1);
    EXPECT_EQ(one->noproxy, 1);
    // A no- option is stored as -1 and not as 0, so it can be told apart from an option that was
    // not given.
    EXPECT_EQ(one->md, -1);
    // The k multiplies by 1024, so 10k is 10240. The part after the slash is the receive rate, and
    // a dash there gives 0, which is not the same as rate_not_set.
    EXPECT_EQ(one->send_rate, 10240);
    EXPECT_EQ(one->recv_rate, 0);
    EXPECT_EQ(one->address_family, AF_UNSPEC);
    const node_record* two = entry(*r.cfg, fido(2));
    // A single number without a slash applies to both directions.
    EXPECT_EQ(two->send_rate, 5);
    EXPECT_EQ(two->recv_rate, 5);
    EXPECT_EQ(two->address_family, AF_INET6);
}

// One bad line and the message that must follow its line number in the log.
struct node_error {
    const char* line;
    const char* message;
};

class node_errors : public config_test, public testing::WithParamInterface<node_error> {};

TEST_P(node_errors, fail_the_load) {
    load_result r = load(std::string(GetParam().line) + "\n");
    EXPECT_EQ(r.cfg, nullptr) << GetParam().line;
    EXPECT_TRUE(has(r.log, std::string("line 8: ") + GetParam().message)) << r.log;
}

// The cases go through the words of the line from left to right: address, password, flavour,
// number of words, options. A dash in place of the address counts as missing, and a defnode line
// with too many words is reported with the text for node.
INSTANTIATE_TEST_SUITE_P(
    all, node_errors,
    testing::Values(node_error{"node", "missing node address"},
                    node_error{"node - * pw", "missing node address"},
                    node_error{"node 2:5020/x", "2:5020/x: the address cannot be parsed"},
                    node_error{"node 2:5020/1 * \"\"", "empty password"},
                    node_error{"node 2:5020/1 * pw xray", "xray: incorrect flavour"},
                    node_error{"node 2:5020/1 * pw f - - extra", "too many argumets for `node' keyword"},
                    node_error{"node 2:5020/1 -xyz", "-xyz: unknown option for `node' keyword"},
                    node_error{"defnode * pw f - - extra", "too many argumets for `node' keyword"}));

// A line that must load with a warning, and a check of what the faulty option left in the entry.
struct node_warning {
    const char* line;
    const char* message;
    std::function<void(const node_record&)> check;
};

class node_warnings : public config_test, public testing::WithParamInterface<node_warning> {};

// The entry is dereferenced without a null test, so each case has to define node 2:5020/1.
TEST_P(node_warnings, report_and_go_on) {
    load_result r = load(std::string(GetParam().line) + "\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    EXPECT_TRUE(has(r.log, std::string("line 8: ") + GetParam().message)) << r.log;
    GetParam().check(*entry(*r.cfg, fido(1)));
}

// Of -4 and -6 the first one given stays in force and the second is reported. A -bw without its
// value changes nothing, so the rate remains rate_not_set.
INSTANTIATE_TEST_SUITE_P(
    all, node_warnings,
    testing::Values(
        node_warning{"node 2:5020/1 -crypt", "obsolete -crypt option ignored", [](const node_record&) {}},
        node_warning{"node 2:5020/1 -4 -6", "`-6' may only be used once and mutually exclusive with `-4'",
                     [](const node_record& n) { EXPECT_EQ(n.address_family, AF_INET); }},
        node_warning{"node 2:5020/1 -6 -4", "`-4' may only be used once and mutually exclusive with `-6'",
                     [](const node_record& n) { EXPECT_EQ(n.address_family, AF_INET6); }},
        node_warning{"node 2:5020/1 -bw 10q/2k", "syntax error near `q'",
                     [](const node_record& n) {
                         // The two halves are read separately: 10q is dropped as a whole and gives
                         // 0, not 10, while 2k after the slash still gives 2048.
                         EXPECT_EQ(n.send_rate, 0);
                         EXPECT_EQ(n.recv_rate, 2048);
                     }},
        node_warning{"node 2:5020/1 -bw", "`-bw' option requires parameter",
                     [](const node_record& n) { EXPECT_EQ(n.send_rate, rate_not_set); }}));

// The node line names no host, so the lookup supplies "-" as the host list; the caller does not
// have to deal with an empty one.
TEST_F(config_test, node_with_defnode_gives_a_dash_for_a_node_without_hosts) {
    load_result r = load("node 2:5020/1\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    node_record* n = node_with_defnode(fido(1), *r.cfg);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->hosts, "-");
    EXPECT_EQ(node_with_defnode(fido(2), *r.cfg), nullptr);  // no defnode: unknown stays unknown
}

// The defnode line stands between two node lines, to show that its place in the file does not
// matter to either of them. Node 5 is on no line and gets its entry at the first lookup.
TEST_F(config_test, defnode_makes_entries_for_unknown_nodes) {
    load_result r = load("node 2:5020/7 h7\ndefnode * - f -md -bw 2k\nnode 2:5020/3 h3\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    EXPECT_TRUE(r.cfg->defnode);
    node_record* n = node_with_defnode(fido(5), *r.cfg);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->hosts, "*");
    EXPECT_EQ(n->md, 1);
    EXPECT_EQ(n->listed, 0);
    // The dash in the password place of the defnode line means no password, so the new entry has
    // none either.
    EXPECT_FALSE(n->has_password());
    EXPECT_EQ(n->send_rate, 2048);
    EXPECT_EQ(node_with_defnode(fido(5), *r.cfg), n);  // found again, not added twice

    std::vector<std::string> order;
    foreach_node([&](node_record& e) { order.push_back(format_ftn_address(e.address)); return 0; }, *r.cfg);
    // The defnode is itself an entry, under the address 0:0/0@defnode, and sorts first. Node 7
    // comes last although its line was read before node 3, and node 5 takes its place between them
    // although it was added after the load.
    EXPECT_EQ(order, (std::vector<std::string>{"0:0/0@defnode", "2:5020/3@fidonet", "2:5020/5@fidonet",
                                               "2:5020/7@fidonet"}));
}

// find_node only looks: with a defnode configured it neither adds the unknown node nor
// renews an expired entry from the defnode.
TEST_F(config_test, find_node_changes_nothing_it_searches) {
    std::string pw = tree.write("pw", "2:5020/9 secret\n");
    load_result r = load("defnode host.example -md\npasswords " + pw + "\nnode 2:5020/3 h3\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    // Three entries at this point: the defnode, node 3 and, from the password file, node 9.
    const std::size_t entries = r.cfg->nodes.entries.size();
    EXPECT_EQ(find_node(fido(5), *r.cfg), nullptr);
    EXPECT_EQ(r.cfg->nodes.entries.size(), entries);

    node_record* listed = find_node(fido(9), *r.cfg);
    ASSERT_NE(listed, nullptr);
    // An expired entry from a password file is the kind node_with_defnode would renew, so a
    // find_node that did more than look would show up in the checks below.
    listed->expiry = current_time() - 1;
    EXPECT_EQ(find_node(fido(9), *r.cfg), listed);
    EXPECT_EQ(listed->hosts, "");  // no host list from the defnode, and no "-" either
    EXPECT_EQ(listed->md, 0);
    EXPECT_EQ(find_node(fido(3), *r.cfg)->hosts, "h3");
    // The defnode can be looked up like a node, through its own address.
    EXPECT_NE(find_node(defnode_address(), *r.cfg), nullptr);

    // The fall-back is node_with_defnode's, asked for by name.
    EXPECT_EQ(node_with_defnode(fido(9), *r.cfg)->hosts, "host.example");
    EXPECT_NE(node_with_defnode(fido(5), *r.cfg), nullptr);
    // Only node 5 is new. Node 9 was renewed in place and adds nothing to the count.
    EXPECT_EQ(r.cfg->nodes.entries.size(), entries + 1);
}

TEST_F(config_test, a_password_file_entry_takes_the_defnode_settings_once_expired) {
    std::string pw = tree.write("pw", "2:5020/9 secret\n");
    load_result r = load("defnode host.example -md -ip\npasswords " + pw + "\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    // The entry has not expired yet, so this first lookup leaves the defnode settings out: the
    // host list is "-" and md is 0, although the defnode has both.
    node_record* n = node_with_defnode(fido(9), *r.cfg);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->listed, 2);
    EXPECT_EQ(n->hosts, "-");
    EXPECT_EQ(n->md, 0);

    // Moving the expiry one second into the past makes the next lookup renew the entry without any
    // waiting.
    n->expiry = current_time() - 1;
    // The renewal writes into the same record, so pointers handed out earlier stay good and show
    // the new settings.
    EXPECT_EQ(node_with_defnode(fido(9), *r.cfg), n);
    EXPECT_EQ(n->hosts, "host.example");
    EXPECT_EQ(n->md, 1);
    EXPECT_EQ(n->ip, 1);
    EXPECT_EQ(n->password, "secret");  // the password stays
}

// The counterpart of the test above: expiry matters for entries from a password file, but one from
// a node line keeps its host and its md of 0, even though the defnode has -md.
TEST_F(config_test, an_expired_node_line_entry_keeps_its_own_settings) {
    load_result r = load("defnode host.example -md\nnode 2:5020/1 own.example\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    node_record* n = node_with_defnode(fido(1), *r.cfg);
    n->expiry = current_time() - 1;
    EXPECT_EQ(node_with_defnode(fido(1), *r.cfg)->hosts, "own.example");
    EXPECT_EQ(n->md, 0);
}

TEST_F(config_test, share_lists_members_and_makes_the_shared_node) {
    // Members may be written short: the bare 3 is completed to 2:5020/3@fidonet.
    load_result r = load("share 2:5020/100 2:5020/1 /2 3\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    ASSERT_EQ(r.cfg->shares.size(), 1u);
    const share_entry& s = r.cfg->shares[0];
    EXPECT_EQ(format_ftn_address(s.shared), "2:5020/100@fidonet");
    ASSERT_EQ(s.members.size(), 3u);
    EXPECT_EQ(format_ftn_address(s.members[2]), "2:5020/3@fidonet");
    // The shared address gets an entry of its own, marked as if it had a node line.
    const node_record* n = entry(*r.cfg, fido(100));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->listed, 1);
}

TEST_F(config_test, foreach_node_stops_at_the_first_non_zero_result) {
    load_result r = load("node 2:5020/1\nnode 2:5020/2\nnode 2:5020/3\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    int seen = 0;
    // The walk goes 1, 2: node 1 gives 0 and the walk goes on, node 2 gives 42, which ends it and
    // becomes the result. Node 3 is not visited, so seen is 2.
    int result = foreach_node([&](node_record& n) {
        ++seen;
        // The walk, too, supplies "-" for a node without hosts.
        EXPECT_EQ(n.hosts, "-");
        return n.address.node == 2 ? 42 : 0;
    }, *r.cfg);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(seen, 2);
}

// The callback adds node 5 in the middle of the walk. This walk does not visit it, even though it
// sorts between 1 and 9: seen counts the defnode, 1 and 9, while the table has grown to four
// entries.
TEST_F(config_test, the_walk_survives_nodes_added_from_inside_it) {
    load_result r = load("defnode *\nnode 2:5020/1\nnode 2:5020/9\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    int seen = 0;
    foreach_node([&](node_record& n) {
        ++seen;
        if (n.address.node == 1) node_with_defnode(fido(5), *r.cfg);  // inserted between 1 and 9
        return 0;
    }, *r.cfg);
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(r.cfg->nodes.entries.size(), 4u);
}

TEST_F(config_test, lookups_from_many_threads_add_each_unknown_node_once) {
    load_result r = load("defnode * -md\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    // The lookups take the configuration as const and still add entries to its node table, so
    // const does not mean that the table stands still.
    const config_set& cfg = *r.cfg;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cfg, t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread goes through nodes 0 to 49 four times, so the threads compete to add
                // the same addresses.
                node_record* n = node_with_defnode(fido(i % 50), cfg);
                if (n) n->busy = t % 2 ? 'b' : 0;  // a node mark, written outside the lock
                // Runs at i = 0, 40, 80, 120 and 160, so that walks overlap with insertions from
                // other threads.
                if (i % 40 == 0) foreach_node([](node_record&) { return 0; }, cfg);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Fifty nodes and the defnode. A larger number would mean that two threads had both added the
    // same address.
    EXPECT_EQ(cfg.nodes.entries.size(), 51u);
}

// An expired entry takes the defnode settings again while calls and sessions read its
// host list and options: every reader sees one whole host list or the other.
TEST_F(config_test, an_entry_rewritten_from_defnode_is_read_whole_meanwhile) {
    std::string pw = tree.write("pw", "2:5020/9 secret\n");
    load_result r = load("defnode first.example -md -ip\npasswords " + pw + "\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    const config_set& cfg = *r.cfg;
    node_record* n = node_with_defnode(fido(9), cfg);
    node_record* def = node_with_defnode(defnode_address(), cfg);
    ASSERT_TRUE(n && def);
    const std::string first = "first.example";
    // Much longer than the other name, so assigning it needs memory outside the string object. A
    // reader without a copy taken under the lock could then meet storage that is being replaced.
    const std::string second = "a-host-name-longer-than-any-short-string.example:24555";
    std::atomic<bool> stop{false};
    std::thread rewrite([&] {
        for (int i = 0; i < 3000; ++i) {
            {
                // The inner block ends the hold before node_with_defnode runs, so the renewal does
                // not depend on a lock this thread already has.
                lock_hold hold(node_table_lock);
                def->hosts = i % 2 ? first : second;
                def->md = i % 2 ? 1 : -1;
                def->send_rate = i % 2 ? 1024 : -50;
                // Zero lies in the past, so the lookup after the block renews the entry in each
                // round.
                n->expiry = 0;
            }
            node_with_defnode(fido(9), cfg);
        }
        // The readers loop until they see this flag, so it has to be set before they can be
        // joined.
        stop = true;
    });
    std::vector<std::thread> readers;
    // The readers only count bad values; the test checks the sum once they have been joined.
    std::atomic<int> torn{0};
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                std::string hosts = node_hosts(*n);
                int md = n->md;
                long rate = n->send_rate;
                // Each value is judged by itself, as a renewal may fall between two reads. Besides
                // the values written above, the state before the first renewal is allowed: "-" as
                // hosts, 0 as md and rate_not_set.
                if ((hosts != first && hosts != second && hosts != "-") || md < -1 || md > 1 ||
                    (rate != 1024 && rate != -50 && rate != rate_not_set))
                    ++torn;
            }
        });
    rewrite.join();
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(torn, 0);
    // The last round has i = 2999, which is odd, so the defnode and the renewed entry end with the
    // first name.
    EXPECT_EQ(node_hosts(*n), first);
}

// The client manager reads the TLS options of the node it calls while another thread
// may renew the same entry from the defnode: it reads them through the atomic and the
// copy taken under the node-table lock, and sees the old options or the new.
TEST_F(config_test, tls_options_renewed_from_defnode_are_read_whole_meanwhile) {
    const std::string pin_text(64, 'a');
    std::string pw = tree.write("pw", "2:5020/9 secret\n");
    load_result r = load("defnode host.example -tls-pin " + pin_text + "\npasswords " + pw + "\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    const config_set& cfg = *r.cfg;
    node_record* n = node_with_defnode(fido(9), cfg);
    node_record* def = find_node(defnode_address(), cfg);
    ASSERT_TRUE(n && def);
    // The entry has not expired yet and so does not carry the defnode's settings; 0 is one of the
    // two values the reader accepts.
    ASSERT_EQ(n->tls, 0);
    // A copy taken before the threads start. It serves both as the value written back in odd
    // rounds and as the one the reader compares with.
    const std::vector<tls_pin> pins = node_tls_pins(*def);
    ASSERT_EQ(pins.size(), 1u);
    std::atomic<bool> stop{false};
    std::thread renew([&] {
        for (int i = 0; i < 2000; ++i) {
            {
                lock_hold hold(node_table_lock);
                def->tls = i % 2;
                def->tls_pins = i % 2 ? pins : std::vector<tls_pin>{};
                // Expires the entry again, so that the lookup below copies the options just set.
                n->expiry = 0;
            }
            node_with_defnode(fido(9), cfg);
        }
        stop = true;
    });
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            const int tls = n->tls;
            const std::vector<tls_pin> seen = node_tls_pins(*n);
            // The two reads are separate, so tls may come from before a renewal and the pins from
            // after it. Such a mix is allowed; a third tls value or a list that is neither empty
            // nor the full one is not.
            if ((tls != 0 && tls != 1) || (!seen.empty() && seen != pins)) ++torn;
        }
    });
    renew.join();
    reader.join();
    EXPECT_EQ(torn, 0);
    // The last round, i = 1999, is odd, so the entry ends with tls at 1 and the pin in place.
    EXPECT_EQ(n->tls, 1);
    EXPECT_EQ(node_tls_pins(*n), pins);
}

}  // namespace
}  // namespace vornd::test
