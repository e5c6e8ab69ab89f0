// SPDX-License-Identifier: GPL-2.0-or-later
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "common/clock.h"
#include "support/log_capture.h"
#include "outbound/fixture.h"
#include "outbound/scan.h"
#include "outbound/node_files.h"
#include "outbound/queue.h"
#include "outbound/marks.h"

namespace vornd::test {
namespace {

using strings = std::vector<std::string>;

// Builds small outbound trees in a temporary directory, runs the scanner over them and checks what
// it found. A test first sets up nodes and options in cfg and creates files, then takes one of two
// paths: scan_addresses fills a queue for given addresses, compared through listing(), or
// scan_outbound in mark_mode leaves flavours and busy flags on the node records, compared through
// marks(). Those marks live in cfg, so next_node_to_call and print_queue give meaningful answers
// only after a marking scan.
class outbound_scan : public outbound_test {
protected:
    // Moves both timestamps into the past, measured from current_time(). A failed ASSERT leaves
    // only this helper, so the calling test would still run on.
    void age(const std::string& path, int seconds) {
        struct utimbuf times;
        times.actime = times.modtime = current_time() - seconds;
        ASSERT_EQ(::utime(path.c_str(), &times), 0);
    }
    // Gives mail flavour, file flavour and busy flag as three characters, with '-' for a zero
    // field: "cf-" is crash mail, normal files and no busy flag. A missing node record gives
    // "unknown", which differs from a known node with nothing marked, "---".
    std::string marks(const std::string& text) {
        node_record* n = node_with_defnode(addr(text), cfg);
        if (!n) return "unknown";
        auto show = [](char c) { return c ? c : '-'; };
        return std::string{show(n->mail_flavour), show(n->files_flavour), show(n->busy)};
    }
};

// A mixed tree: two nodes and a point with netmail, flow files, a request, a status
// file, a hold poll, boxes, and names that fit no pattern.
class mixed_tree : public outbound_scan {
protected:
    // The eight hex digits of a name are net and node: 139c0002 is net 0x139c = 5020, node 2, and
    // 00640001 is net 100, node 1. Files in a .pnt directory carry the point instead, here 5, and
    // the suffix .001 on the directory gives zone 1.
    mixed_tree() {
        node("2:5020/2")->outbox = tree.mkdir("outbox2");
        node_with_defnode(addr("2:5020/2"), cfg)->flavour = 'h';
        node("2:5020/3");
        node("1:100/1");
        node("2:5020/2.5");
        cfg.filebox = tree.mkdir("filebox");
        put("outbound/139c0002.cut");
        put("outbound/139c0002.flo", "/nowhere/file\n");
        put("outbound/139c0002.hlo");
        put("outbound/139c0002.req", "files\n");
        put("outbound/139c0002.stc", "/data/partial.zip 100 1234567\n");
        put("outbound/139c0002.xyz");
        put("outbound/139c0002.pnt/00000005.out");
        put("outbound/139c0003.out");
        put("outbound/139c0009.out");  // a node nobody knows
        put("outbound/README");
        put("outbound/139c00020.out");
        put("outbound.001/00640001.dut");
        tree.write("outbox2/b.txt", "b");
        tree.write("filebox/2.5020.2.0/a.txt", "a");
    }
};

// The remotes are the node first and its point second, so the point's mail ends up last although
// its flavour would place it before the held file. Within the node the partly sent file leads,
// then the request, the mail and the remaining files.
TEST_F(mixed_tree, SessionQueueOrder) {
    ftn_queue q;
    std::vector<ftn_address> remotes = {addr("2:5020/2"), addr("2:5020/2.5")};
    log_capture log;
    scan_addresses(&q, remotes, true, cfg);
    // Flow files .flo and .hlo are both kind l: keep the order independent of the listing.
    q.remove_if([](const queue_entry& e) { return e.path.ends_with(".hlo"); });
    queue_sort(q, remotes, cfg);
    EXPECT_EQ(listing(q), (strings{
                              "h s - /data/partial.zip",
                              "h r s out/outbound/139c0002.req",
                              "c m d out/outbound/139c0002.cut",
                              "f l d out/outbound/139c0002.flo",
                              "f - d filebox/2.5020.2.0/a.txt",
                              "h - d outbox2/b.txt",
                              "o m d out/outbound/139c0002.pnt/00000005.out",
                          }));
    // Size and time come from the text of the .stc file, "path size time", so /data/partial.zip
    // need not exist.
    EXPECT_EQ(q.front().size, 100u);
    EXPECT_EQ(q.front().time, 1234567);
    EXPECT_NE(log.text().find("Status is '/data/partial.zip 100 1234567'"), std::string::npos);
}

// Node 2 has both .flo and .hlo, and the stronger f is the one that must remain. The file for
// 2:5020/9 must not create a node record.
TEST_F(mixed_tree, MarkModeAndCallOrder) {
    scan_outbound(mark_mode, cfg);
    EXPECT_EQ(marks("2:5020/2"), "cf-");
    EXPECT_EQ(marks("2:5020/2.5"), "o--");
    EXPECT_EQ(marks("2:5020/3"), "o--");
    EXPECT_EQ(marks("1:100/1"), "d--");
    EXPECT_EQ(node_with_defnode(addr("2:5020/9"), cfg), nullptr);

    // open_memstream sets the pointer and size reliably only after a flush or close, hence the
    // fclose before the comparison. The buffer is allocated with malloc and belongs to the caller,
    // who frees it below.
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    print_queue(out, cfg);
    std::fclose(out);
    EXPECT_EQ(std::string(text, size),
              "$ d- 1:100/1@fidonet\n"
              "  cf 2:5020/2@fidonet\n"
              "  o- 2:5020/2.5@fidonet\n"
              "  o- 2:5020/3@fidonet\n");
    std::free(text);

    // print_queue lists by address, whereas calls go by flavour: c, then d, then the two o nodes.
    // Passing true marks each returned node as taken, which is what lets this loop end.
    strings called;
    while (node_record* n = next_node_to_call(cfg, true)) called.push_back(format_ftn_address(n->address));
    EXPECT_EQ(called, (strings{"2:5020/2@fidonet", "1:100/1@fidonet", "2:5020/2.5@fidonet",
                               "2:5020/3@fidonet"}));
    // A node handed out for a call shows c in the busy place and has no flavours left.
    EXPECT_EQ(marks("2:5020/2"), "--c");

    queue_clear_marks(cfg);
    EXPECT_EQ(marks("2:5020/2"), "---");
}

// Only the single file of node 3 may appear, though the same directory holds files of node 2 and
// of an unknown node.
TEST_F(mixed_tree, OneAddressScanStaysWithItsFiles) {
    ftn_queue q;
    std::vector<ftn_address> remotes = {addr("2:5020/3")};
    scan_addresses(&q, remotes, true, cfg);
    EXPECT_EQ(listing(q), (strings{"o m d out/outbound/139c0003.out"}));
}

// A scan for the address itself needs no node record, while a marking scan has nowhere to put the
// mark and skips the file. Once a defnode exists and cfg.defnode is on, the same file yields a
// mark.
TEST_F(mixed_tree, UnknownNodeQueuedOnlyForItsOwnScanOrWithDefnode) {
    ftn_queue q;
    std::vector<ftn_address> remotes = {addr("2:5020/9")};
    scan_addresses(&q, remotes, false, cfg);
    EXPECT_EQ(listing(q), (strings{"o m d out/outbound/139c0009.out"}));

    scan_outbound(mark_mode, cfg);
    EXPECT_EQ(node_with_defnode(addr("2:5020/9"), cfg), nullptr);

    node_fields fields;
    fields.hosts = "*";
    add_node(defnode_address(), fields, cfg)->listed = 1;
    cfg.defnode = true;
    scan_outbound(mark_mode, cfg);
    EXPECT_EQ(marks("2:5020/9"), "o--");
}

// Node 2 has no password, so with the third argument false only node 3's mail is queued. With true
// the restriction does not apply: seven entries for node 2 and one for node 3 make 8. The point's
// mail is not among them, because its address is not in remotes.
TEST_F(mixed_tree, SendIfPwdSkipsNodesWithoutPassword) {
    cfg.send_if_pwd = true;
    node("2:5020/3", "*", "secret");
    std::vector<ftn_address> remotes = {addr("2:5020/2"), addr("2:5020/3")};
    ftn_queue q;
    scan_addresses(&q, remotes, false, cfg);
    EXPECT_EQ(listing(q), (strings{"o m d out/outbound/139c0003.out"}));
    q.clear();
    scan_addresses(&q, remotes, true, cfg);
    EXPECT_EQ(q.size(), 8u);
}

TEST_F(outbound_scan, MissingDirectoriesAreLoggedAndSkipped) {
    std::string error;
    ASSERT_EQ(add_domain({"othernet", tree.path("nowhere/outbound"), "5"}, cfg.domains, error), 0);
    // With the missing directory first, the mark on 2:5020/3 proves that the scan goes on to the
    // next domain after a failure.
    std::swap(cfg.domains[0], cfg.domains[1]);  // the missing one first
    node("2:5020/3");
    put("outbound/139c0003.out");
    log_capture log;
    scan_outbound(mark_mode, cfg);
    // The log names the parent, "nowhere", because the scan lists that directory to find the
    // outbound and its zone variants.
    EXPECT_NE(log.text().find("cannot opendir " + tree.path("nowhere") + ": "), std::string::npos);
    EXPECT_EQ(marks("2:5020/3"), "o--");
}

// A plain file under a .pnt name must neither produce an opendir message nor stop the scan of its
// neighbours.
TEST_F(outbound_scan, PointEntryThatIsAFileIsIgnored) {
    node("2:5020/3");
    put("outbound/139c0003.pnt", "not a directory");
    put("outbound/139c0003.out");
    log_capture log;
    scan_outbound(mark_mode, cfg);
    EXPECT_EQ(marks("2:5020/3"), "o--");
    EXPECT_EQ(log.text().find("cannot opendir"), std::string::npos);
}

// After the scan the nodes in marked must show "o--" and those in unmarked "---", so a directory
// wrongly scanned fails the test as surely as one missed.
struct zone_case {
    bool aso;
    strings marked, unmarked;
};

class zone_directories : public outbound_scan, public testing::WithParamInterface<zone_case> {};

// Each node has mail in a different directory, so its mark tells whether that directory was
// scanned. The suffix is read as leading hex digits: 2ab is zone 683, 3zz is zone 3, and xyz has
// no digits and is skipped in both layouts. OUTBOUND matches regardless of case. Only the aso
// layout takes outbound.002, the explicit form of the default zone.
TEST_P(zone_directories, WhichAreScanned) {
    cfg.aso = GetParam().aso;
    for (const char* a : {"2:1/2", "2:1/3", "683:1/1", "3:1/1", "2:1/4"}) node(a);
    if (cfg.aso) {
        put("outbound.002/2.1.2.0.out");
        put("outbound.xyz/2.1.3.0.out");
        put("outbound.2ab/683.1.1.0.out");
        put("outbound.3zz/3.1.1.0.out");
        put("OUTBOUND/2.1.4.0.out");
    } else {
        put("outbound.002/00010002.out");
        put("outbound.xyz/00010003.out");
        put("outbound.2ab/00010001.out");
        put("outbound.3zz/00010001.out");
        put("OUTBOUND/00010004.out");
    }
    scan_outbound(mark_mode, cfg);
    for (const std::string& a : GetParam().marked) EXPECT_EQ(marks(a), "o--") << a;
    for (const std::string& a : GetParam().unmarked) EXPECT_EQ(marks(a), "---") << a;
}

INSTANTIATE_TEST_SUITE_P(Layouts, zone_directories,
                         testing::Values(zone_case{false, {"683:1/1", "3:1/1", "2:1/4"}, {"2:1/2", "2:1/3"}},
                                         zone_case{true, {"2:1/2", "683:1/1", "3:1/1", "2:1/4"}, {"2:1/3"}}));

// Names here spell out zone.net.node.point, so a file of zone 3 may lie in the plain outbound
// directory. The name without a point and the one with a blank in its extension are ignored.
TEST_F(outbound_scan, FourDLayoutScan) {
    cfg.aso = true;
    node("2:5020/2");
    node("2:5020/2.5");
    node("3:5020/2");
    put("outbound/2.5020.2.0.CUT");
    put("outbound/2.5020.2.5.hlo");
    put("outbound/2.5020.2.0.req");
    put("outbound/3.5020.2.0.ilo");
    put("outbound/2.5020.2.0.o t");
    put("outbound/2.5020.2.out");
    ftn_queue q;
    std::vector<ftn_address> remotes = {addr("2:5020/2.5"), addr("2:5020/2")};
    scan_addresses(&q, remotes, true, cfg);
    queue_sort(q, remotes, cfg);
    // The order follows remotes, where the point comes first this time. An upper-case extension
    // keeps its case in the flavour, so CUT gives C.
    EXPECT_EQ(listing(q), (strings{"h l d out/outbound/2.5020.2.5.hlo", "h r s out/outbound/2.5020.2.0.req",
                                   "C m d out/outbound/2.5020.2.0.CUT"}));
    scan_outbound(mark_mode, cfg);
    EXPECT_EQ(marks("3:5020/2"), "-i-");
    // The h comes from the request; the .hlo belongs to the point and does not count here.
    EXPECT_EQ(marks("2:5020/2"), "Ch-");
}

// A .bsy outranks a .csy of the same node, as node 4 shows. The flag of node 5 is 601 seconds old
// against a limit of 600, so it is deleted and the node's mail stays callable.
TEST_F(outbound_scan, FlagsMarkNodesAndStaleOnesAreRemoved) {
    cfg.kill_old_bsy = 600;
    for (const char* a : {"2:5020/2", "2:5020/3", "2:5020/4", "2:5020/5"}) node(a);
    put("outbound/139c0002.bsy");
    put("outbound/139c0003.csy");
    put("outbound/139c0004.csy");
    put("outbound/139c0004.bsy");
    std::string stale = put("outbound/139c0005.bsy");
    put("outbound/139c0005.out");
    age(stale, 601);
    log_capture log;
    scan_outbound(mark_mode, cfg);
    EXPECT_EQ(marks("2:5020/2"), "--b");
    EXPECT_EQ(marks("2:5020/3"), "--c");
    EXPECT_EQ(marks("2:5020/4"), "--b");
    EXPECT_EQ(marks("2:5020/5"), "o--");
    EXPECT_FALSE(tree.exists("out/outbound/139c0005.bsy"));
    EXPECT_NE(log.text().find("found old .bsy file for 2:5020/5@fidonet"), std::string::npos);
    EXPECT_EQ(next_node_to_call(cfg, false)->address, addr("2:5020/5"));
}

TEST_F(outbound_scan, FreshFlagsStayWithoutKillOldBsy) {
    node("2:5020/2");
    std::string flag = put("outbound/139c0002.bsy");
    // Even a flag this old remains in force, since kill_old_bsy is not set in this test.
    age(flag, 100000);
    scan_outbound(mark_mode, cfg);
    EXPECT_EQ(marks("2:5020/2"), "--b");
    EXPECT_TRUE(tree.exists("out/outbound/139c0002.bsy"));
}

// A .hld file holds an absolute time in seconds. Only a time still ahead keeps the node on hold; a
// past time or text that is no number clears the hold and removes the file. Hence node 2 is not
// called despite its crash mail.
TEST_F(outbound_scan, HoldFiles) {
    node("2:5020/2");
    node("2:5020/3");
    node("2:5020/4");
    put("outbound/139c0002.hld", std::to_string(current_time() + 3600));
    put("outbound/139c0003.hld", std::to_string(current_time() - 1));
    put("outbound/139c0004.hld", "soon");
    for (const char* n : {"2", "3", "4"}) put(std::string("outbound/139c000") + n + ".cut");
    scan_outbound(mark_mode, cfg);
    EXPECT_GT(node_with_defnode(addr("2:5020/2"), cfg)->hold_until, current_time());
    EXPECT_TRUE(tree.exists("out/outbound/139c0002.hld"));
    EXPECT_EQ(node_with_defnode(addr("2:5020/3"), cfg)->hold_until, 0);
    EXPECT_FALSE(tree.exists("out/outbound/139c0003.hld"));
    EXPECT_EQ(node_with_defnode(addr("2:5020/4"), cfg)->hold_until, 0);
    EXPECT_FALSE(tree.exists("out/outbound/139c0004.hld"));
    strings called;
    while (node_record* n = next_node_to_call(cfg, true)) called.push_back(format_ftn_address(n->address));
    EXPECT_EQ(called, (strings{"2:5020/3@fidonet", "2:5020/4@fidonet"}));
}

// A hold file that another process removed after the listing is simply gone: the
// hold is cleared and nothing is reported.
TEST_F(outbound_scan, HoldFileGoneBeforeItIsRead) {
    node("2:5020/2");
    node_record* n = node_with_defnode(addr("2:5020/2"), cfg);
    // Starting from an active hold shows that read_hold itself resets the field; no .hld file is
    // ever created here.
    n->hold_until = static_cast<std::int32_t>(current_time() + 3600);
    log_capture log;
    read_hold(addr("2:5020/2"), tree.path("out/outbound/139c0002.hld"), cfg);
    EXPECT_EQ(n->hold_until, 0);
    EXPECT_EQ(log.text().find("unlinking"), std::string::npos) << log.text();
}

class boxes : public outbound_scan {
protected:
    boxes() {
        node("2:5020/2");
        cfg.filebox = tree.mkdir("fb");
        cfg.brakebox = tree.mkdir("bb");
    }
    // The span refers to the local address, which lives long enough because scan_boxes finishes
    // before the function returns.
    ftn_queue scan() {
        ftn_queue q;
        ftn_address a = addr("2:5020/2");
        scan_boxes(&q, std::span<const ftn_address>(&a, 1), true, cfg);
        return q;
    }
};

TEST_F(boxes, EveryFormWithItsFlavour) {
    const char* dirs[] = {"bb/fidonet.2.5020.2.0.Immediate", "bb/fidonet.2.5020.2.0.Crash",
                          "bb/fidonet.2.5020.2.0.Direct",    "bb/fidonet.2.5020.2.0.Normal",
                          "bb/fidonet.2.5020.2.0.Hold",      "fb/2.5020.2.0",
                          "fb/2.5020.2.0.H",                 "fb/024SS002.00",
                          "fb/024SS002.00H"};
    for (const char* d : dirs) tree.write(std::string(d) + "/file", "x");
    // Hidden files and subdirectories inside a box must not be queued.
    tree.write("fb/2.5020.2.0/.hidden", "x");
    tree.mkdir("fb/2.5020.2.0/subdir");
    ftn_queue q = scan();
    strings expected;
    // Each letter belongs to the directory at the same index: 0 is Immediate with i, 3 is Normal
    // with f. The queue is left unsorted, so the loop builds the expectation backwards, from the
    // last directory to the first.
    const char flavours[] = "icdfhfhfh";
    for (int i = 8; i >= 0; --i)
        expected.push_back(std::string(1, flavours[i]) + " - d " + dirs[i] + "/file");
    EXPECT_EQ(listing(q), expected);
}

TEST_F(boxes, EmptyBoxesRemovedOnlyWithDeletebox) {
    node_record* n = node_with_defnode(addr("2:5020/2"), cfg);
    n->outbox = tree.mkdir("outbox");
    tree.mkdir("fb/2.5020.2.0");
    tree.mkdir("bb/fidonet.2.5020.2.0.Crash");
    // The box counts as empty because its one file is hidden, yet the directory cannot be removed
    // while that file exists. This leads to the "Cannot delete" message below.
    tree.write("fb/024SS002.00/.hidden", "x");
    scan();
    EXPECT_TRUE(tree.exists("fb/2.5020.2.0"));
    EXPECT_TRUE(tree.exists("bb/fidonet.2.5020.2.0.Crash"));

    cfg.deletebox = true;
    log_capture log;
    EXPECT_TRUE(scan().empty());
    EXPECT_FALSE(tree.exists("fb/2.5020.2.0"));
    EXPECT_FALSE(tree.exists("bb/fidonet.2.5020.2.0.Crash"));
    // The node's own outbox is kept even when it is empty and deletebox is on.
    EXPECT_TRUE(tree.exists("outbox"));
    EXPECT_TRUE(tree.exists("fb/024SS002.00"));
    std::string text = log.text();
    EXPECT_NE(text.find("Empty filebox " + tree.path("fb/2.5020.2.0") + " deleted"), std::string::npos);
    EXPECT_NE(text.find("Cannot delete empty filebox " + tree.path("fb/024SS002.00") + ": "),
              std::string::npos);
}

TEST_F(boxes, BoxFilesMarkTheNodeAndAreFoundByTheFullScan) {
    tree.write("fb/2.5020.2.0.H/big", "x");
    scan_outbound(mark_mode, cfg);
    EXPECT_EQ(marks("2:5020/2"), "-h-");
    // Files on hold mark the node but give no reason to call it.
    EXPECT_EQ(next_node_to_call(cfg, false), nullptr);
    tree.write("bb/fidonet.2.5020.2.0.Direct/now", "x");
    scan_outbound(mark_mode, cfg);
    // The direct file outranks the held one, which is still in its box.
    EXPECT_EQ(marks("2:5020/2"), "-d-");
}

}  // namespace
}  // namespace vornd::test
