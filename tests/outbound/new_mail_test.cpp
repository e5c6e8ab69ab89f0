// SPDX-License-Identifier: GPL-2.0-or-later
#include "outbound/new_mail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/clock.h"
#include "outbound/fixture.h"

namespace vornd::test {
namespace {

using kind = mail_dir::kind;

// Checks which directories can bring new mail and which names in them make a node due for a call.
// mail_dirs() gives the starting list, mail_dirs_in() takes one entry of it and the name of a new
// subdirectory, and is_mail_to_call() and is_flag_before_mail() judge a single file name inside
// such a directory. The node table in cfg, with its hold times, decides the outcome throughout, so
// tests add the nodes before they ask. Many tests build a mail_dir by hand to reach the name
// checks without a scan.
class new_mail : public outbound_test {
protected:
    // "kind path" of each directory, the path relative to the tree's root.
    std::vector<std::string> described(const std::vector<mail_dir>& dirs) const {
        std::vector<std::string> out;
        for (const mail_dir& d : dirs) {
            // The order must follow that of mail_dir::kind, because the enum value is used as the
            // index.
            static const char* names[] = {"root", "zone", "point", "box", "box_parent"};
            out.push_back(std::string(names[static_cast<int>(d.what)]) + " " +
                          d.path.substr(tree.root().size() + 1));
        }
        // Sorting keeps the expectations free of the order in which the directories are listed.
        std::sort(out.begin(), out.end());
        return out;
    }
    // The result points into dirs and holds only while that vector lives unchanged; null means
    // that no entry has this path.
    const mail_dir* find(const std::vector<mail_dir>& dirs, const std::string& rel) const {
        for (const mail_dir& d : dirs)
            if (d.path == tree.path(rel)) return &d;
        return nullptr;
    }
};

TEST_F(new_mail, DirectoriesAreTheScannedTreeAndTheBoxes) {
    tree.mkdir("out/outbound/139c0002.pnt");
    tree.mkdir("out/outbound.003");
    tree.mkdir("out/outbound.002");  // the default zone's mail belongs in the base directory
    // A directory beside the outbound whose name is not built on the outbound's name must not be
    // listed.
    tree.mkdir("out/other");
    tree.mkdir("boxes/2.5020.2.0");
    cfg.filebox = tree.path("boxes");
    node("2:5020/2");
    auto dirs = mail_dirs(cfg);
    EXPECT_EQ(described(dirs),
              (std::vector<std::string>{"box boxes/2.5020.2.0", "box_parent boxes",
                                        "point out/outbound/139c0002.pnt", "root out",
                                        "zone out/outbound", "zone out/outbound.003"}));
    // The parent of the boxes carries the names that node 2:5020/2 could still use. There are four
    // forms, dotted and base 32, each with and without the H ending; the one that exists is left
    // out.
    const mail_dir* parent = find(dirs, "boxes");
    ASSERT_NE(parent, nullptr);
    std::vector<std::string> missing;
    for (const auto& [name, addr] : parent->missing_boxes) missing.push_back(name);
    EXPECT_EQ(missing, (std::vector<std::string>{"2.5020.2.0.H", "024SS002.00", "024SS002.00H"}));
}

// The three parent entries are taken first and the subdirectories made afterwards, so
// mail_dirs_in() has to work from the entry, the new name and the disk.
TEST_F(new_mail, NewDirectoriesThatTheScanEnters) {
    tree.mkdir("out/outbound");
    cfg.filebox = tree.path("boxes");
    tree.mkdir("boxes");
    node("2:5020/2");
    auto dirs = mail_dirs(cfg);
    const mail_dir* root = find(dirs, "out");
    const mail_dir* zone = find(dirs, "out/outbound");
    const mail_dir* boxes = find(dirs, "boxes");
    ASSERT_TRUE(root && zone && boxes);

    // Both levels are made before the question is asked. The answer has to include the point
    // directory already inside, not just the new zone.
    tree.mkdir("out/outbound.003/139c0007.pnt");
    EXPECT_EQ(described(mail_dirs_in(*root, "outbound.003", cfg)),
              (std::vector<std::string>{"point out/outbound.003/139c0007.pnt",
                                        "zone out/outbound.003"}));
    // Suffix 002 names the default zone, whose mail lives in the directory without a suffix, and
    // xyz is not a hex zone number.
    EXPECT_TRUE(mail_dirs_in(*root, "outbound.002", cfg).empty());
    EXPECT_TRUE(mail_dirs_in(*root, "outbound.xyz", cfg).empty());
    EXPECT_TRUE(mail_dirs_in(*root, "inbound", cfg).empty());
    auto points = mail_dirs_in(*zone, "139c0002.pnt", cfg);
    ASSERT_EQ(points.size(), 1u);
    // The new entry carries the node read from the name, which is needed later to complete the
    // addresses of the point files inside.
    EXPECT_EQ(points[0].address.node, 2);
    EXPECT_TRUE(mail_dirs_in(*zone, "139c0002.out", cfg).empty());
    auto box = mail_dirs_in(*boxes, "2.5020.2.0.H", cfg);
    ASSERT_EQ(box.size(), 1u);
    EXPECT_EQ(box[0].what, kind::box);
    // Node 2:5020/3 is not listed, so a box under its name is of no interest.
    EXPECT_TRUE(mail_dirs_in(*boxes, "2.5020.3.0", cfg).empty());
}

struct entry_case {
    const char* name;
    bool mail;
};

// Each row is one file name in the zone directory, judged with 2:5020/2 as the only listed node.
class mail_entries : public new_mail, public testing::WithParamInterface<entry_case> {};

TEST_P(mail_entries, CountOnlyWhatMakesAKnownNodeDue) {
    node("2:5020/2");
    mail_dir zone{kind::zone, tree.path("out/outbound"), addr("2:5020/0"), {}};
    // A zone directory fixes only the domain and the zone. The -1 marks the parts that each file
    // name has to supply.
    zone.address.net = zone.address.node = zone.address.point = -1;
    EXPECT_EQ(is_mail_to_call(zone, GetParam().name, cfg), GetParam().mail) << GetParam().name;
}

// Netmail, flow files and requests count, in either letter case. Flags, status files and unknown
// extensions do not, and neither does a hex part with nine digits.
INSTANTIATE_TEST_SUITE_P(
    names, mail_entries,
    testing::Values(entry_case{"139c0002.out", true}, entry_case{"139C0002.CUT", true},
                    entry_case{"139c0002.flo", true}, entry_case{"139c0002.dlo", true},
                    entry_case{"139c0002.req", true}, entry_case{"139c0002.hld", false},
                    entry_case{"139c0002.bsy", false}, entry_case{"139c0002.try", false},
                    entry_case{"139c0002.stc", false}, entry_case{"139c0002.pkt", false},
                    entry_case{"139c0003.flo", false},  // no such node
                    entry_case{"139c00020.flo", false}, entry_case{"readme.txt", false}));

// A busy or call flag that goes away lets mail go only when the node has mail beside it.
struct flag_case {
    const char* mail;  // the file beside the flag, or ""
    const char* flag;
    bool wakes;
};

class flag_removals : public new_mail, public testing::WithParamInterface<flag_case> {};

TEST_P(flag_removals, WakeOnlyForANodeWithMailWaiting) {
    node("2:5020/2");
    mail_dir zone{kind::zone, tree.path("out/outbound"), addr("2:5020/0"), {}};
    zone.address.net = zone.address.node = zone.address.point = -1;
    tree.mkdir("out/outbound");
    // An empty name means no file at all; writing it would aim at the directory itself.
    if (*GetParam().mail) tree.write(std::string("out/outbound/") + GetParam().mail, "");
    EXPECT_EQ(is_flag_before_mail(zone, GetParam().flag, cfg), GetParam().wakes)
        << GetParam().flag << " beside " << GetParam().mail;
}

// The flag and the mail must belong to the same listed node. A .hld file beside the flag is not
// mail, and removing a .try file is not the end of a flag.
INSTANTIATE_TEST_SUITE_P(
    names, flag_removals,
    testing::Values(flag_case{"139c0002.flo", "139c0002.bsy", true}, flag_case{"139c0002.dlo", "139c0002.csy", true},
                    flag_case{"139c0002.out", "139c0002.bsy", true}, flag_case{"139c0002.req", "139c0002.bsy", true},
                    flag_case{"139C0002.CUT", "139C0002.BSY", true},
                    flag_case{"", "139c0002.bsy", false},                 // nothing waits
                    flag_case{"139c0002.hld", "139c0002.bsy", false},     // no mail
                    flag_case{"139c0003.flo", "139c0002.bsy", false},     // mail of another node
                    flag_case{"139c0003.flo", "139c0003.bsy", false},     // no such node
                    flag_case{"139c0002.flo", "139c0002.try", false}));   // not a flag

TEST_F(new_mail, AFlagOfANodeOnHoldWakesNothing) {
    node_record* n = node("2:5020/2");
    mail_dir zone{kind::zone, tree.path("out/outbound"), addr("2:5020/0"), {}};
    zone.address.net = zone.address.node = zone.address.point = -1;
    tree.write("out/outbound/139c0002.flo", "");
    // The same flag and flow file wake the node in the table above, so the hold is the only thing
    // that turns the answer to false.
    n->hold_until = static_cast<std::int32_t>(current_time() + 600);
    EXPECT_FALSE(is_flag_before_mail(zone, "139c0002.bsy", cfg));
}

TEST_F(new_mail, NodeOnHoldAndBoxFiles) {
    node_record* n = node("2:5020/2");
    mail_dir zone{kind::zone, tree.path("out/outbound"), addr("2:5020/0"), {}};
    zone.address.net = zone.address.node = zone.address.point = -1;
    // A box belongs to one node, so its address is complete and the file name plays no part in
    // finding the node.
    mail_dir box{kind::box, tree.path("boxes/2.5020.2.0"), addr("2:5020/2"), {}};
    EXPECT_TRUE(is_mail_to_call(box, "file.zip", cfg));
    // A leading dot keeps a file in a box from counting.
    EXPECT_FALSE(is_mail_to_call(box, ".hidden", cfg));
    n->hold_until = static_cast<std::int32_t>(current_time() + 600);
    EXPECT_FALSE(is_mail_to_call(zone, "139c0002.flo", cfg));
    EXPECT_FALSE(is_mail_to_call(box, "file.zip", cfg));
    // A hold time already past no longer holds the node, even though the field is not zero.
    n->hold_until = static_cast<std::int32_t>(current_time() - 1);
    EXPECT_TRUE(is_mail_to_call(zone, "139c0002.flo", cfg));
}

TEST_F(new_mail, PointDirectoryEntriesArePoints) {
    node("2:5020/2.7");
    mail_dir point{kind::point, tree.path("out/outbound/139c0002.pnt"), addr("2:5020/2"), {}};
    // Here only the point is open: 00000007 in the directory of 2:5020/2 stands for 2:5020/2.7,
    // which is listed, while point 8 is not.
    point.address.point = -1;
    EXPECT_TRUE(is_mail_to_call(point, "00000007.flo", cfg));
    EXPECT_FALSE(is_mail_to_call(point, "00000008.flo", cfg));
}

TEST_F(new_mail, FourDLayoutHasOneDirectoryOfDottedNames) {
    cfg.aso = true;
    tree.mkdir("out/outbound");
    node("2:5020/2");
    auto dirs = mail_dirs(cfg);
    // No filebox is set in this test, so only the root and the single outbound directory remain.
    EXPECT_EQ(described(dirs), (std::vector<std::string>{"root out", "zone out/outbound"}));
    const mail_dir* zone = find(dirs, "out/outbound");
    ASSERT_NE(zone, nullptr);
    EXPECT_TRUE(is_mail_to_call(*zone, "2.5020.2.0.flo", cfg));
    EXPECT_FALSE(is_mail_to_call(*zone, "2.5020.3.0.flo", cfg));
    // The hex form of the listed node is not a name in this layout, so it must not make the node
    // due.
    EXPECT_FALSE(is_mail_to_call(*zone, "139c0002.flo", cfg));
}

}  // namespace
}  // namespace vornd::test
