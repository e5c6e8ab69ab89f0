// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/dir_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace vornd::test {
namespace {

// Runs the directory watch against real changes in a temporary tree. A test adds a directory,
// keeps the id it gets, changes entries on disk, then collects the notices and looks for that id
// with a name and a kind. Collecting drains the watch, so a second call shows only what happened
// after the first. The last test stands apart from the fixture and checks how file systems are
// told apart by their type numbers.
class dir_watch_test : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(watch.open()); }

    // The notices that arrive within a short wait.
    std::vector<dir_watch::notice> notices() {
        std::vector<dir_watch::notice> out;
        // Each round waits up to 200 ms and the loop ends at the first silent one, so a call takes
        // at least that long even when no notice is expected.
        pollfd p{watch.fd(), POLLIN, 0};
        while (::poll(&p, 1, 200) > 0) EXPECT_TRUE(watch.read(out));
        return out;
    }
    // Compares the id, the name and the directory flag only; a notice of a removal would match as
    // well.
    static bool has(const std::vector<dir_watch::notice>& ns, int id, const std::string& name,
                    bool dir) {
        for (const auto& n : ns)
            if (n.watch == id && n.name == name && n.is_directory == dir) return true;
        return false;
    }

    temp_tree tree;
    dir_watch watch;
};

TEST_F(dir_watch_test, ReportsFilesWrittenMovedInAndDirectoriesMade) {
    int id = watch.add(tree.mkdir("out"));
    ASSERT_GE(id, 0);
    // Adding a directory that is already watched must give back the same id, not a second one.
    EXPECT_EQ(watch.add(tree.path("out")), id);
    tree.write("out/139c0002.flo", "");
    tree.write("elsewhere.pkt", "data");
    // The file was written outside the watched directory, so only the move into it can give this
    // name a notice.
    ASSERT_EQ(std::rename(tree.path("elsewhere.pkt").c_str(), tree.path("out/139c0002.out").c_str()), 0);
    tree.mkdir("out/139c0002.pnt");
    tree.write("out/139c0002.pnt/00000001.flo", "");  // below: not watched
    auto ns = notices();
    EXPECT_TRUE(has(ns, id, "139c0002.flo", false));
    EXPECT_TRUE(has(ns, id, "139c0002.out", false));
    EXPECT_TRUE(has(ns, id, "139c0002.pnt", true));
    EXPECT_FALSE(has(ns, id, "00000001.flo", false));
}

TEST_F(dir_watch_test, AFileOpenedForWritingIsReportedWhenClosed) {
    int id = watch.add(tree.mkdir("out"));
    int fd = ::open(tree.path("out/139c0002.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Creating the file must not be enough for a notice, or a reader could pick it up half
    // written. This call also drains the watch, so the next one sees only what the close gives.
    EXPECT_FALSE(has(notices(), id, "139c0002.out", false));
    ::close(fd);
    EXPECT_TRUE(has(notices(), id, "139c0002.out", false));
}

TEST_F(dir_watch_test, FilesRemovedOrMovedAwayAreReported) {
    int id = watch.add(tree.mkdir("out"));
    tree.write("out/139c0002.bsy", "42\n");
    tree.write("out/139c0003.csy", "42\n");
    tree.mkdir("out/139c0004.pnt");
    notices();  // what writing them gave
    ASSERT_EQ(::unlink(tree.path("out/139c0002.bsy").c_str()), 0);
    // The target lies outside the watched directory, so for the watch this is a file that went
    // away, just like the unlinked one.
    ASSERT_EQ(std::rename(tree.path("out/139c0003.csy").c_str(), tree.path("aside").c_str()), 0);
    ASSERT_EQ(::rmdir(tree.path("out/139c0004.pnt").c_str()), 0);
    auto ns = notices();
    auto removed = [&](const std::string& name) {
        for (const auto& n : ns)
            if (n.watch == id && n.name == name && n.removed) return true;
        return false;
    };
    EXPECT_TRUE(removed("139c0002.bsy"));
    EXPECT_TRUE(removed("139c0003.csy"));
    EXPECT_FALSE(removed("139c0004.pnt")) << "a directory is not reported as a removed file";
    for (const auto& n : ns) EXPECT_FALSE(n.removed && n.is_directory);
}

TEST_F(dir_watch_test, RemovedDirectoryEndsItsWatch) {
    int id = watch.add(tree.mkdir("zone"));
    ASSERT_EQ(::rmdir(tree.path("zone").c_str()), 0);
    bool gone = false;
    // The notice is about the watched directory itself, so it is found by id and the gone flag,
    // not by an entry name.
    for (const auto& n : notices()) gone |= n.watch == id && n.gone;
    EXPECT_TRUE(gone);
}

TEST_F(dir_watch_test, OnlyDirectoriesThatExist) {
    EXPECT_EQ(watch.add(tree.path("missing")), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(watch.add(tree.write("file", "")), -1);
    EXPECT_EQ(errno, ENOTDIR);
    // Never opened, so adding must fail even though the directory exists.
    dir_watch closed;
    EXPECT_EQ(closed.add(tree.root()), -1);
}

// The numbers are file system types as statfs reports them. A null name means that the type is not
// counted as a network one.
TEST(network_file_systems, AreToldApartByType) {
    EXPECT_STREQ(network_file_system_name(0x6969), "nfs");
    EXPECT_STREQ(network_file_system_name(0xFF534D42), "cifs");
    EXPECT_STREQ(network_file_system_name(0x65735546), "fuse");
    EXPECT_EQ(network_file_system_name(0xEF53), nullptr);     // ext4
    EXPECT_EQ(network_file_system_name(0x01021994), nullptr); // tmpfs
    temp_tree tree;
    std::string name;
    // Depends on where the temporary directory lies: it must be on a file system that reports
    // changes made by others. The name is printed if the check fails.
    EXPECT_TRUE(reports_others_changes(tree.root(), name)) << name;
}

}  // namespace
}  // namespace vornd::test
