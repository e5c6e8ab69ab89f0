// SPDX-License-Identifier: GPL-2.0-or-later
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "common/clock.h"
#include "support/log_capture.h"
#include "outbound/fixture.h"
#include "outbound/scan.h"
#include "outbound/node_files.h"
#include "outbound/queue.h"
#include "outbound/marks.h"

namespace vornd::test {
namespace {

// Checks the small files kept beside a node's mail: the try counters, the hold file and the empty
// flow file that serves as a poll. bad_try() and good_try() read the counters from disk, change
// them and write them back, so the calls in a test build on each other. When failures reach
// cfg.tries the node is put on hold, both in its file and in its record, and next_node_to_call()
// then passes it over. The poll tests run create_poll() and poll_node(), and the last one lets a
// scan find the result.
class node_files : public outbound_test {
protected:
    node_files() {
        cfg.tries = 3;
        cfg.hold = 600;
        node("2:5020/2");
        tree.mkdir("out/outbound");
    }
    std::string try_file() { return read_file(tree.path("out/outbound/139c0002.try")); }
    // A try file is two 16-bit counters, good then failed, each low byte first, then one byte with
    // the message length and the message itself. Messages must stay within 255 characters here, or
    // the length byte would be cut.
    std::string expected_try(unsigned good, unsigned failed, const std::string& msg) {
        std::string out;
        for (unsigned v : {good & 0xff, good >> 8, failed & 0xff, failed >> 8, unsigned(msg.size())})
            out += static_cast<char>(v);
        return out + msg;
    }
    // This initialiser needs the fidonet domain in cfg.domains; the base class constructor has
    // already added it by then.
    ftn_address a = addr("2:5020/2");
};

TEST_F(node_files, FailedCallsHoldTheNodeAfterTry) {
    bad_try(a, "Cannot getaddrinfo", cfg);
    EXPECT_EQ(try_file(), expected_try(0, 1, "Cannot getaddrinfo"));
    // A good call clears the failures: (0,1) becomes (1,0).
    good_try(a, "CONNECT/BND", cfg);
    EXPECT_EQ(try_file(), expected_try(1, 0, "CONNECT/BND"));
    bad_try(a, "Timeout!", cfg);
    bad_try(a, "Timeout!", cfg);
    // Failures leave the good counter alone. Two are still below cfg.tries, which is 3, so there
    // is no hold file yet.
    EXPECT_EQ(try_file(), expected_try(1, 2, "Timeout!"));
    // Five bytes of header and eight of message. An older, longer message must not leave its tail
    // behind.
    EXPECT_EQ(try_file().size(), 13u);
    EXPECT_FALSE(tree.exists("out/outbound/139c0002.hld"));

    log_capture log;
    std::time_t before = current_time();
    bad_try(a, "Connection refused", cfg);
    // The third failure reaches the limit, so both counters start again from zero and the hold
    // takes over.
    EXPECT_EQ(try_file(), expected_try(0, 0, "Connection refused"));
    std::string hold = read_file(tree.path("out/outbound/139c0002.hld"));
    long until = std::stol(hold);
    // The clock may move on during the call, so the hold is checked between the times read before
    // and after it.
    EXPECT_GE(until, before + 600);
    EXPECT_LE(until, current_time() + 600);
    EXPECT_EQ(hold, std::to_string(until));  // no line end
    EXPECT_NE(log.text().find("holding 2:5020/2@fidonet ("), std::string::npos);

    node_record* n = node_with_defnode(a, cfg);
    EXPECT_EQ(n->hold_until, until);
    // With mail waiting, the hold is the only reason left for not calling the node.
    n->mail_flavour = 'c';
    EXPECT_EQ(next_node_to_call(cfg, false), nullptr);
    // The next scan reads the hold back.
    queue_clear_marks(cfg);
    // Waiting crash mail gives the scan a reason to call the node, so again only the hold can
    // prevent it.
    put("outbound/139c0002.cut");
    scan_outbound(mark_mode, cfg);
    EXPECT_EQ(n->hold_until, until);
    EXPECT_EQ(next_node_to_call(cfg, false), nullptr);
}

// A hold that reaches past the 32-bit time still holds the node, to the last time
// the hold file can name, instead of wrapping round to a time long gone.
TEST_F(node_files, HoldBeyondThirtyTwoBitsStillHolds) {
    cfg.tries = 1;
    // 9999 days are 863913600 seconds. Added to the present time they pass 2147483647, the largest
    // value of the 32-bit hold_until.
    cfg.hold = 9999 * 86400;
    bad_try(a, "Connection refused", cfg);
    EXPECT_EQ(read_file(tree.path("out/outbound/139c0002.hld")), "2147483647");
    node_record* n = node_with_defnode(a, cfg);
    EXPECT_EQ(n->hold_until, INT32_MAX);
    n->mail_flavour = 'c';
    EXPECT_EQ(next_node_to_call(cfg, false), nullptr);
}

TEST_F(node_files, TryCountersReadAndWrap) {
    // No file yet: the counters read as zero.
    EXPECT_EQ(read_try(a, cfg).good, 0u);
    put("outbound/139c0002.try", std::string("\x01\x02\x03", 3));  // short: zero
    EXPECT_EQ(read_try(a, cfg).failed, 0u);
    // The bytes ff ff give 65535, and 05 01 give 0x0105, which is 261.
    put("outbound/139c0002.try", std::string("\xff\xff\x05\x01\x00", 5));
    try_counters c = read_try(a, cfg);
    EXPECT_EQ(c.good, 65535u);
    EXPECT_EQ(c.failed, 261u);
    good_try(a, "ok", cfg);
    // One more good call takes 65535 round to 0 in 16 bits, and the failed counter is cleared as
    // after any good call.
    EXPECT_EQ(try_file(), expected_try(0, 0, "ok"));
}

TEST_F(node_files, MessageCutTo255) {
    bad_try(a, std::string(300, 'e'), cfg);
    std::string file = try_file();
    // The length has a single byte, so 255 is the longest message the file can describe.
    ASSERT_EQ(file.size(), 5u + 255u);
    EXPECT_EQ(static_cast<unsigned char>(file[4]), 255u);
}

TEST_F(node_files, NothingWithoutTry) {
    // A limit of zero turns off the counting as a whole, so not even a good call leaves a file.
    cfg.tries = 0;
    bad_try(a, "x", cfg);
    good_try(a, "x", cfg);
    EXPECT_FALSE(tree.exists("out/outbound/139c0002.try"));
}

TEST_F(node_files, HoldNodeFailures) {
    ftn_address other = a;
    other.domain = "othernet";
    hold_node(other, 1000, cfg);  // no outbound name: only logged
    // A plain file under the directory's name makes the creation of the hold file fail in a way
    // that does not depend on user rights.
    tree.write("out/outbound.003", "a file where a directory should be");
    log_capture log;
    hold_node(addr("3:1/1"), 1000, cfg);
    EXPECT_NE(log.text().find(tree.path("out/outbound.003/00010001.hld") + ": "), std::string::npos);
}

struct poll_case {
    char flavour;
    const char* file;
};

class polls : public node_files, public testing::WithParamInterface<poll_case> {};

TEST_P(polls, FlavourGivesTheExtension) {
    // 1 means that the poll exists afterwards. The extension is in lower case even for D and C,
    // and o or no flavour falls back to flo.
    EXPECT_EQ(create_poll(a, GetParam().flavour, cfg), 1);
    EXPECT_TRUE(tree.exists(std::string("out/outbound/") + GetParam().file));
}

INSTANTIATE_TEST_SUITE_P(Flavours, polls,
                         testing::Values(poll_case{'D', "139c0002.dlo"}, poll_case{'i', "139c0002.ilo"},
                                         poll_case{'C', "139c0002.clo"}, poll_case{'h', "139c0002.hlo"},
                                         poll_case{'f', "139c0002.flo"}, poll_case{'o', "139c0002.flo"},
                                         poll_case{0, "139c0002.flo"}));

TEST_F(node_files, PollKeepsAnExistingFlowFile) {
    std::string flow = put("outbound/139c0002.dlo", "/some/file\n");
    EXPECT_EQ(create_poll(a, 'D', cfg), 1);
    // The file may already list queued files; truncating it would lose them.
    EXPECT_EQ(read_file(flow), "/some/file\n");
}

TEST_F(node_files, PollMakesThePointDirectory) {
    // Neither the zone directory nor the point directory exists before the call.
    EXPECT_EQ(create_poll(addr("1:5020/1.7"), 'c', cfg), 1);
    EXPECT_TRUE(tree.exists("out/outbound.001/139c0001.pnt/00000007.clo"));
}

TEST_F(node_files, PollFailures) {
    log_capture log;
    ftn_address other = a;
    other.domain = "othernet";
    EXPECT_EQ(create_poll(other, 'd', cfg), 0);
    tree.write("out/outbound.003", "a file where a directory should be");
    EXPECT_EQ(create_poll(addr("3:1/1"), 'd', cfg), 0);
    std::string text = log.text();
    EXPECT_NE(text.find("othernet: unknown domain"), std::string::npos);
    EXPECT_NE(text.find("cannot create " + tree.path("out/outbound.003/00010001.dlo") + ": "), std::string::npos);
}

TEST_F(node_files, PollNodeFromTheCommandLine) {
    log_capture log;
    // The missing zone and net come from the own address 2:5020/1, and 77 is 4d in hex.
    EXPECT_EQ(poll_node("77", cfg), 1);
    EXPECT_TRUE(tree.exists("out/outbound/139c004d.dlo"));
    node_record* n = node_with_defnode(addr("2:5020/77"), cfg);
    ASSERT_NE(n, nullptr);
    // The node was not listed before, so the poll has to enter it with a host value that allows a
    // call.
    EXPECT_EQ(n->hosts, "*");

    node("2:5020/78", "host.example");
    EXPECT_EQ(poll_node("2:5020/78@fidonet", cfg), 1);
    // A node that is already listed keeps its own hosts.
    EXPECT_EQ(node_with_defnode(addr("2:5020/78"), cfg)->hosts, "host.example");

    EXPECT_EQ(poll_node("2:5020/x", cfg), 0);
    std::string text = log.text();
    EXPECT_NE(text.find("creating a poll for 2:5020/77@fidonet (`d' flavour)"), std::string::npos);
    EXPECT_NE(text.find("`2:5020/x' cannot be parsed as a Fido-style address"), std::string::npos);

    // The poll makes the node due for a call at the next scan.
    scan_outbound(mark_mode, cfg);
    // Nodes 77 and 78 both have a d poll. The tie goes to the record that comes first in the
    // table, which is 77.
    EXPECT_EQ(next_node_to_call(cfg, false), n);
}

}  // namespace
}  // namespace vornd::test
