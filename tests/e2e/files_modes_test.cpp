// SPDX-License-Identifier: GPL-2.0-or-later
// Sessions between two real daemons in NR and ND mode, with two packets of one name,
// with skip rules, and with a temporary inbound that is too full: nothing is lost,
// nothing is replaced, and what the receiver does not take stays with the sender.
#include <gtest/gtest.h>

#include "support/daemon_files.h"
#include "support/two_nodes.h"

namespace vornd::e2e {
namespace {

// Drives one daemon, a, as the sender that calls and another, b, as the receiver that answers, and
// judges the outcome from both logs, b's directories and a's files. Link settings and extra rules
// are written first, then files are queued, and the session runs last. Each queued file adds a
// line to one flow file, which is gone once everything in it is settled; a file left with the
// sender keeps its line. Sessions without a password deliver to in-insecure, those with one to in.
class Modes : public two_nodes_test {
protected:
    Modes() : two_nodes_test("Sender", "Receiver") {}
    std::string flow_path = a.path(outbound_file(2, "flo"));

    // Queues files/`rel` with `bytes` in a's flow file for b, to be deleted once sent.
    std::string queue(const std::string& rel, const std::string& bytes) {
        std::string path = a.path("files/" + rel);
        spit(path, bytes);
        // The fixed time is part of a file's identity in these tests: the FILE line, the partial's
        // header and the link status all carry 1700000000.
        set_mtime(path, 1700000000);
        spit(flow_path, slurp(flow_path) + "^" + path + "\n");
        return path;
    }

    // a polls b once; a's exit status, after b's summary of the session.
    int poll_b() {
        // The base class name is needed because this method hides the inherited poll_b; a bare
        // call would recurse without end.
        exit_result r = two_nodes_test::poll_b();
        // a can exit before b has written its summary, so later checks of b's log would race
        // without this wait.
        b.wait_log("done (from " + a.address());
        return r.status;
    }

    std::string received(const std::string& name, const std::string& dir = "in-insecure") const {
        return checksum_of_file(b.path(dir + "/" + name));
    }
};

TEST_F(Modes, NrModeAsksForEveryOffsetAndResumesAPartial)
{
    a.know(b);
    // The "-" fills the password place so that the option can follow, and leaves the session
    // unprotected.
    b.know(a, "-", "-nr");
    std::string fresh = random_bytes(100000, 1), resumed = random_bytes(80000, 2);
    queue("fresh.bin", fresh);
    queue("resumed.bin", resumed);
    // A partial of resumed.bin left by an earlier session with a.
    spit(b.path("tmp/0000beef.hr"), "resumed.bin 80000 1700000000 2:5020/1@fidonet\n");
    // The .dt file holds the first 1000 of the 80000 bytes, and the .hr line names the same size
    // and time that queue() gives the file. b must therefore ask for offset 1000, and the checksum
    // below proves that the other 79000 bytes were joined at the right place.
    spit(b.path("tmp/0000beef.dt"), resumed.substr(0, 1000));

    EXPECT_EQ(poll_b(), 0) << a.log();
    EXPECT_TRUE(a.log_has("FILE fresh.bin 100000 1700000000 -1")) << a.log();
    EXPECT_TRUE(b.log_has("got offset request for fresh.bin")) << b.log();
    EXPECT_EQ(b.log_count("remote is in NR mode"), 1);
    EXPECT_TRUE(b.log_has("have 0 byte(s) of fresh.bin"));
    EXPECT_TRUE(b.log_has("have 1000 byte(s) of resumed.bin"));
    EXPECT_TRUE(a.log_has("sending resumed.bin from 1000"));
    EXPECT_TRUE(b.log_has(done_from(a) + ", S/R: 0/2")) << b.log();
    EXPECT_EQ(received("fresh.bin"), checksum(fresh));
    EXPECT_EQ(received("resumed.bin"), checksum(resumed));
    EXPECT_TRUE(files_in(b.path("tmp")).empty());
    EXPECT_FALSE(file_exists(flow_path));
    EXPECT_EQ(b.stop().status, 0);
}

TEST_F(Modes, NdModeConfirmsOneFileAtATimeAndKeepsTheStatusFile)
{
    a.know(b, "secret", "-bw 1M");
    b.know(a, "secret", "-nd");
    std::vector<std::string> data;
    for (int i = 0; i < 3; ++i) {
        // 3u << 19 is 1572864 bytes, and adding i gives each file its own size, so nd1.bin must be
        // logged with 1572865. At the 1M limit one file takes about 1.5 seconds.
        data.push_back(random_bytes((3u << 19) + i, 10 + i));
        queue("nd" + std::to_string(i) + ".bin", data.back());
    }
    std::string stc = a.path(outbound_file(2, "stc"));
    ASSERT_TRUE(b.start_listening({"-s"}));
    ASSERT_TRUE(a.start({"-p", "-P", b.address()}));
    // The status lives only from one M_GOT to the next offer, too short to watch from
    // outside; the log shows each file's status written in turn (its bytes are checked
    // where the status file is written).
    EXPECT_EQ(a.wait_exit(60s).status, 0) << a.log();
    ASSERT_TRUE(b.wait_log(done_from(a))) << b.log();

    EXPECT_FALSE(file_exists(stc)) << "a good end clears the status";
    for (int i = 0; i < 3; ++i) {
        std::string line = "Set link status for 2:5020/2.0 to 'nd" + std::to_string(i) + ".bin " +
                           std::to_string((3u << 19) + i) + " 1700000000'";
        EXPECT_TRUE(a.log_has(line)) << line << "\n" << a.log();
    }
    EXPECT_TRUE(a.log_has("Clean link status for 2:5020/2.0"));
    EXPECT_GE(a.log_count("Waiting for M_GOT"), 3);
    EXPECT_GE(b.log_count("complete received, waiting for renaming"), 3) << b.log();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(received("nd" + std::to_string(i) + ".bin", "in"), checksum(data[i]));
    EXPECT_TRUE(files_in(b.path("tmp")).empty());
    EXPECT_FALSE(file_exists(flow_path));
    EXPECT_EQ(b.stop().status, 0);
}

TEST_F(Modes, PacketsOfOneNameAllSurviveEvenWithOverwrite)
{
    a.know(b);
    b.know(a);
    // The mask covers packets as well as text files, so the surviving packets show that it has no
    // effect on them, while readme.txt shows that it is in force.
    b.add_extra("overwrite *.pkt *.txt\n");
    int from[3] = {2, 5020, 1}, to[3] = {2, 5020, 2};
    std::string old_pkt = mail_packet(from, to, 500, 20);
    std::string first = mail_packet(from, to, 900, 21), second = mail_packet(from, to, 1300, 22);
    std::string old_txt = "old readme\n", new_txt = "new readme, longer\n";
    spit(b.path("in-insecure/0000abcd.pkt"), old_pkt);
    spit(b.path("in-insecure/readme.txt"), old_txt);
    queue("x/0000abcd.pkt", first);
    queue("y/0000abcd.pkt", second);
    queue("readme.txt", new_txt);

    EXPECT_EQ(poll_b(), 0) << a.log();
    EXPECT_TRUE(b.log_has(done_from(a) + ", S/R: 0/3")) << b.log();
    EXPECT_EQ(received("0000abcd.pkt"), checksum(old_pkt)) << "a packet is never replaced";
    // The stem is counted up as a hexadecimal number until a name is free: 0000abcd is taken by
    // the old packet, so the first becomes 0000abce and the second, finding that taken too,
    // 0000abcf.
    EXPECT_EQ(received("0000abce.pkt"), checksum(first));
    EXPECT_EQ(received("0000abcf.pkt"), checksum(second));
    EXPECT_EQ(received("readme.txt"), checksum(new_txt)) << "an overwrite mask replaces";
    EXPECT_TRUE(b.log_has("readme.txt -> " + b.path("in-insecure/readme.txt") + " (overwrited)"))
        << b.log();
    EXPECT_EQ(files_in(b.path("in-insecure")).size(), 4u);
    EXPECT_FALSE(file_exists(flow_path));
    EXPECT_EQ(b.stop().status, 0);
}

TEST_F(Modes, SkipRulesDestroyOrKeepWithTheSender)
{
    a.know(b);
    b.know(a);
    // The first matching rule decides, so the exemption of keep.zip must stand above the *.zip
    // rule. The ! marks a skip as destructive, and the number is a size limit in units larger than
    // a byte: with 10, 6000 bytes pass and 20000 do not.
    b.add_extra("skip all - keep.zip\n"
                "skip all !0 *.zip\n"
                "skip all 0 *.arj\n"
                "skip unsecure 10 *.lzh\n");
    struct item {
        std::string name;
        size_t size;
        // Two flags are needed because a destructive skip leaves the file on neither side.
        bool arrives, stays_with_sender;
    };
    const std::vector<item> items = {
        {"keep.zip", 3000, true, false},     // exempted before the general rule
        {"gone.zip", 4000, false, false},    // destructive: confirmed, never sent
        {"held.arj", 5000, false, true},     // non-destructive: left with the sender
        {"small.lzh", 6000, true, false},    // below the size limit
        {"large.lzh", 20000, false, true},   // at or above it
    };
    std::map<std::string, std::string> bytes;
    std::map<std::string, std::string> paths;
    unsigned seed = 30;
    for (const item& it : items) {
        bytes[it.name] = random_bytes(it.size, seed++);
        paths[it.name] = queue(it.name, bytes[it.name]);
    }

    EXPECT_EQ(poll_b(), 0) << a.log();
    for (const item& it : items) {
        SCOPED_TRACE(it.name);
        EXPECT_EQ(file_exists(b.path("in-insecure/" + it.name)), it.arrives);
        if (it.arrives) {
            EXPECT_EQ(received(it.name), checksum(bytes[it.name]));
        }
        EXPECT_EQ(file_exists(paths[it.name]), it.stays_with_sender);
        if (it.stays_with_sender) {
            EXPECT_EQ(checksum_of_file(paths[it.name]), checksum(bytes[it.name]));
            EXPECT_TRUE(a.log_has(it.name + " skipped by remote")) << a.log();
            // The leading newline ties the mark to the start of a line, which works only for a
            // file that is not first in the flow file; held.arj and large.lzh are third and fifth.
            EXPECT_NE(slurp(flow_path).find("\n^" + paths[it.name] + "\n"), std::string::npos)
                << "its line stays unmarked";
        }
    }
    EXPECT_TRUE(b.log_has("skipping gone.zip (destructive, 4000 byte(s), mask *.zip)")) << b.log();
    EXPECT_TRUE(b.log_has("skipping held.arj (non-destructive, 5000 byte(s), mask *.arj)"));
    EXPECT_TRUE(b.log_has("skipping large.lzh (non-destructive, 20000 byte(s), mask *.lzh)"));
    EXPECT_FALSE(a.outbound_files(".hld").empty()) << "a skip holds the node";
    EXPECT_EQ(b.stop().status, 0);
}

TEST_F(Modes, FullTemporaryInboundSkipsEveryFileAndTheSenderKeepsThem)
{
    a.know(b, "secret");
    b.know(a, "secret");
    // The margin is 1 << 20 KiB, or 1 GiB, so the demanded space stays out of reach even if some
    // disk space is freed during the test.
    uint64_t reserve = free_kib(b.path("tmp")) + (1u << 20);
    b.add_extra("minfree " + std::to_string(reserve) + "\nminfree-nonsecure " +
                std::to_string(reserve) + "\n");
    std::string one = random_bytes(50000, 40), two = random_bytes(60000, 41);
    std::string one_path = queue("one.bin", one), two_path = queue("two.bin", two);
    std::string flow_before = slurp(flow_path);

    EXPECT_EQ(poll_b(), 0) << a.log();
    EXPECT_TRUE(b.log_has("no enough free space in ")) << b.log();
    EXPECT_TRUE(b.log_has("skipping one.bin (non-destructive)"));
    EXPECT_TRUE(b.log_has("skipping two.bin (non-destructive)"));
    EXPECT_TRUE(a.log_has("one.bin skipped by remote")) << a.log();
    EXPECT_TRUE(a.log_has("two.bin skipped by remote"));
    EXPECT_EQ(checksum_of_file(one_path), checksum(one));
    EXPECT_EQ(checksum_of_file(two_path), checksum(two));
    EXPECT_EQ(slurp(flow_path), flow_before) << "no line marked";
    EXPECT_TRUE(files_in(b.path("in")).empty());
    EXPECT_EQ(b.stop().status, 0);
}

}  // namespace
}  // namespace vornd::e2e
