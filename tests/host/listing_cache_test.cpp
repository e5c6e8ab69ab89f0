// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/listing_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/files.h"
#include "support/temp_tree.h"

namespace vornd::test {
namespace {

using listing = std::map<std::string, bool>;  // name -> is a directory

listing from_disk(const std::string& dir) {
    listing out;
    dir_reader reader(dir);
    dir_reader::entry e;
    while (reader.next(e)) out[e.name] = e.is_directory;
    return out;
}

listing cached(const std::string& dir, bool* ok = nullptr) {
    std::vector<dir_reader::entry> entries;
    bool listed = list_directory_cached(dir, nullptr, entries);
    if (ok) *ok = listed;
    listing out;
    for (auto& e : entries) {
        EXPECT_FALSE(out.count(e.name)) << e.name << " twice";
        out[e.name] = e.is_directory;
    }
    return out;
}

long from_memory() { return listing_cache_counts().from_memory; }

void make_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

TEST(ListingCache, ShowsEveryChangeAnotherProgramMadeBeforeTheListing) {
    temp_tree tree;
    const std::string out = tree.mkdir("out");
    tree.write("out/139c0002.flo", "");
    tree.write("out/139c0003.bsy", "1");
    tree.mkdir("target");
    ASSERT_EQ(cached(out), from_disk(out));

    // Made, moved in, linked, a link to a directory, a directory; removed, moved out.
    tree.write("out/139c0004.out", "pkt");
    tree.write("elsewhere", "x");
    ASSERT_EQ(::rename(tree.path("elsewhere").c_str(), tree.path("out/139c0005.hut").c_str()), 0);
    ASSERT_EQ(::link(tree.path("out/139c0004.out").c_str(), tree.path("out/139c0006.cut").c_str()), 0);
    ASSERT_EQ(::symlink(tree.path("target").c_str(), tree.path("out/139c0007.pnt").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", tree.path("out/dangling").c_str()), 0);
    tree.mkdir("out/139c0008.pnt");
    ASSERT_EQ(::unlink(tree.path("out/139c0003.bsy").c_str()), 0);
    ASSERT_EQ(::rename(tree.path("out/139c0002.flo").c_str(), tree.path("moved-away").c_str()), 0);
    // A file made unnamed and linked in, as the daemon makes its partial files.
    int fd = ::open(out.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        std::string proc = "/proc/self/fd/" + std::to_string(fd);
        EXPECT_EQ(::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tree.path("out/0123abcd.hr").c_str(),
                           AT_SYMLINK_FOLLOW), 0);
        ::close(fd);
    }
    // Renamed within the directory.
    ASSERT_EQ(::rename(tree.path("out/139c0004.out").c_str(), tree.path("out/139c0004.dut").c_str()), 0);

    const long before = from_memory();
    listing seen = cached(out);
    EXPECT_EQ(from_memory(), before + 1) << "the second listing came from the disk";
    EXPECT_EQ(seen, from_disk(out));
    EXPECT_TRUE(seen.at("139c0007.pnt")) << "a link to a directory lists as a directory";
    EXPECT_FALSE(seen.at("dangling"));
    EXPECT_FALSE(seen.count("139c0003.bsy"));
    EXPECT_TRUE(seen.at("139c0008.pnt"));
}

TEST(ListingCache, TakesOnlyWhatTheFilterKeeps) {
    temp_tree tree;
    const std::string out = tree.mkdir("out");
    for (const char* name : {"139c0002.flo", "139c0002.bsy", "139c0003.flo", "readme"})
        tree.write(std::string("out/") + name, "");
    std::vector<dir_reader::entry> entries;
    ASSERT_TRUE(list_directory_cached(out, [](std::string_view n) { return n.substr(0, 8) == "139c0002"; },
                                      entries));
    std::vector<std::string> names;
    for (auto& e : entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"139c0002.bsy", "139c0002.flo"}));
}

// The watch stays with the directory it was added to: a path that now names another
// directory (the directory or one above it renamed, another made in its place) is
// listed from that other directory.
TEST(ListingCache, APathThatNamesAnotherDirectoryNowListsThatOne) {
    struct swap_case {
        const char* what;
        const char* listed;   // the path listed, under the tree
        const char* moved;    // what is renamed away
    };
    const swap_case cases[] = {
        {"the directory renamed", "a/out", "a/out"},
        {"the directory above it renamed", "b/out", "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_tree tree;
        tree.mkdir(std::string(c.listed).substr(0, 1));
        const std::string dir = tree.mkdir(c.listed);
        tree.write(std::string(c.listed) + "/old.flo", "");
        ASSERT_EQ(cached(dir).count("old.flo"), 1u);
        ASSERT_EQ(::rename(tree.path(c.moved).c_str(), tree.path("gone").c_str()), 0);
        tree.mkdir(std::string(c.listed).substr(0, 1));
        tree.mkdir(c.listed);
        tree.write(std::string(c.listed) + "/new.flo", "");
        EXPECT_EQ(cached(dir), (listing{{"new.flo", false}}));
    }
}

TEST(ListingCache, ARemovedDirectoryFailsToListAsFromTheDisk) {
    temp_tree tree;
    const std::string dir = tree.mkdir("out");
    tree.write("out/x", "");
    ASSERT_EQ(cached(dir).size(), 1u);
    ASSERT_EQ(::unlink(tree.path("out/x").c_str()), 0);
    ASSERT_EQ(::rmdir(dir.c_str()), 0);
    bool ok = true;
    errno = 0;
    EXPECT_TRUE(cached(dir, &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(errno, ENOENT);
}

// A mode that forbids listing (to all but root) shows at the next listing, as it does
// on the disk.
TEST(ListingCache, AModeChangeOfTheDirectoryShowsAtOnce) {
    temp_tree tree;
    const std::string dir = tree.mkdir("out");
    tree.write("out/x", "");
    ASSERT_EQ(cached(dir).size(), 1u);
    ASSERT_EQ(::chmod(dir.c_str(), 0300), 0);
    const long before = listing_cache_counts().from_disk;
    bool ok = false;
    cached(dir, &ok);
    EXPECT_EQ(ok, dir_reader(dir).ok());
    EXPECT_GT(listing_cache_counts().from_disk, before) << "the mode change was not noticed";
    ::chmod(dir.c_str(), 0700);
}

// More changes than the notice queue holds between two listings: what the lost
// notices said comes from the disk.
TEST(ListingCache, NoticesLostToAFullQueueAreMadeUpFromTheDisk) {
    long queue = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
    ASSERT_LT(queue, 200000) << "the queue is too long to fill here";
    temp_tree tree;
    const std::string dir = tree.mkdir("out");
    tree.write("out/first", "");
    ASSERT_EQ(cached(dir).size(), 1u);
    for (long i = 0; i < queue + 500; ++i) make_file(dir + "/f" + std::to_string(i));
    ASSERT_EQ(::unlink(tree.path("out/first").c_str()), 0);
    listing seen = cached(dir);
    EXPECT_EQ(seen.size(), static_cast<size_t>(queue + 500));
    EXPECT_EQ(seen, from_disk(dir));
    // And the memory is kept again afterwards.
    make_file(dir + "/last");
    const long before = from_memory();
    EXPECT_EQ(cached(dir), from_disk(dir));
    EXPECT_EQ(from_memory(), before + 1);
}

// Threads that each make and remove files of their own and list the directory after
// each change see their change every time, while the others change it too.
TEST(ListingCache, EveryThreadSeesItsOwnChangeAtOnceWhileOthersChangeTheDirectory) {
    temp_tree tree;
    const std::string dir = tree.mkdir("out");
    cached(dir);
    constexpr int threads = 6, rounds = 300;
    std::vector<int> faults(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                const std::string path = dir + "/" + name;
                int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (fd < 0) {
                    ++faults[t];
                    continue;
                }
                ::close(fd);
                std::vector<dir_reader::entry> entries;
                auto mine = [&](std::string_view n) { return n == name; };
                if (!list_directory_cached(dir, mine, entries) || entries.size() != 1) ++faults[t];
                if (i % 2 == 0) {
                    ::unlink(path.c_str());
                    entries.clear();
                    if (!list_directory_cached(dir, mine, entries) || !entries.empty()) ++faults[t];
                }
            }
        });
    for (auto& w : workers) w.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
    listing seen = cached(dir);
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * rounds / 2));
    EXPECT_EQ(seen, from_disk(dir));
}

}  // namespace
}  // namespace vornd::test
