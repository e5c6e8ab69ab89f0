// SPDX-License-Identifier: GPL-2.0-or-later
// Path and file helpers on real files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/files.h"
#include "support/temp_tree.h"

namespace vornd {
namespace {

using test::read_file;

// Runs the path and file helpers on real files in a temporary tree and checks the return value,
// errno and what is left on disk. The first group covers making, renaming, opening and listing.
// The parameterised group plants something unsuitable under a name that is about to be written and
// expects a refusal that leaves the target outside untouched. The last tests cover rewriting a
// file of one's own and working on a symlink itself instead of its target.
mode_t current_umask() {
    // The mask can be read only by setting another, so for a moment it is 0 and a file made by
    // another thread would get every permission bit it asked for.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

class Files : public testing::Test {
protected:
    test::temp_tree tree;
};

TEST_F(Files, MakePathCreatesEveryLevel) {
    ASSERT_EQ(make_path(tree.path("a/b/c")), 0);
    EXPECT_TRUE(is_directory(tree.path("a")));
    EXPECT_TRUE(is_directory(tree.path("a/b")));
    EXPECT_TRUE(is_directory(tree.path("a/b/c")));
    EXPECT_EQ(make_path(tree.path("a/b/c")), 0);  // already there
    // Doubled and trailing separators must not count as levels with empty names.
    EXPECT_EQ(make_path(tree.path("a//d/")), 0);
    EXPECT_TRUE(is_directory(tree.path("a/d")));
}

TEST_F(Files, MakePathStopsAtAFile) {
    tree.write("a/b", "not a directory");
    // Cleared first, so that the value checked below can only come from this call.
    errno = 0;
    EXPECT_EQ(make_path(tree.path("a/b/c")), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(file_exists(tree.path("a/b/c")));
    EXPECT_EQ(read_file(tree.path("a/b")), "not a directory");
}

TEST_F(Files, MakeParentPath) {
    ASSERT_EQ(make_parent_path(tree.path("x/y/file.pkt")), 0);
    EXPECT_TRUE(is_directory(tree.path("x/y")));
    EXPECT_FALSE(file_exists(tree.path("x/y/file.pkt")));
    // A name without a separator has no parent to make, which counts as success.
    EXPECT_EQ(make_parent_path("no-separator"), 0);
}

TEST_F(Files, CreateEmptyFileIsExclusive) {
    std::string p = tree.path("flag");
    EXPECT_TRUE(create_empty_file(p));
    EXPECT_EQ(read_file(p), "");
    // Gives the file some content, so that a second creation that emptied it would show.
    tree.write("flag", "kept");
    EXPECT_FALSE(create_empty_file(p));
    EXPECT_EQ(read_file(p), "kept");
    EXPECT_FALSE(create_empty_file(tree.path("missing/dir/flag")));
}

// A new file is made exclusively, appears with what its filler wrote, and leaves
// nothing behind when the name exists, the filler fails or the directory is missing.
TEST_F(Files, CreateNewFileAppearsFilledAndIsExclusive) {
    const std::string path = tree.path("new.hr");
    // Starts as true so that the check below also fails if the filler never runs.
    bool seen_before_named = true;
    unique_fd fd = create_new_file(path, O_WRONLY, 0640, [&](int out) {
        seen_before_named = file_exists(path);
        return ::write(out, "line\n", 5) == 5;
    });
    ASSERT_TRUE(fd) << std::strerror(errno);
    EXPECT_FALSE(seen_before_named);  // where unnamed files exist (here they do)
    EXPECT_EQ(read_file(path), "line\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The requested mode passes through the umask: with 022 the file keeps 0640, with 077 it gets
    // 0600.
    EXPECT_EQ(st.st_mode & 0777, 0640u & ~current_umask());
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);

    unique_fd again = create_new_file(path, O_WRONLY, 0666, [](int out) { return ::write(out, "x", 1) == 1; });
    EXPECT_FALSE(again);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(path), "line\n");

    const std::string failed = tree.path("failed.hr");
    // The filler's own errno must survive the clean-up, so that the caller learns why the file was
    // not made.
    EXPECT_FALSE(create_new_file(failed, O_WRONLY, 0666, [](int) {
        errno = ENOSPC;
        return false;
    }));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(file_exists(failed));

    EXPECT_FALSE(create_new_file(tree.path("missing/dir/file"), O_WRONLY));
    EXPECT_EQ(errno, ENOENT);

    // Appending, as the data files of partial pairs are written.
    unique_fd data = create_new_file(tree.path("new.dt"), O_WRONLY | O_APPEND);
    ASSERT_TRUE(data);
    ASSERT_EQ(::write(data.get(), "ab", 2), 2);
    EXPECT_EQ(read_file(tree.path("new.dt")), "ab");
}

TEST_F(Files, SetFileTimeAndStatus) {
    std::string p = tree.write("f", "12345");
    ASSERT_EQ(set_file_time(p, 1000000000), 0);
    file_info info;
    ASSERT_EQ(file_status(p, info), 0);
    EXPECT_EQ(info.mtime, 1000000000);
    EXPECT_EQ(info.size, 5u);
    EXPECT_TRUE(info.is_regular);
    EXPECT_FALSE(info.is_directory);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // The one call sets the access time as well as the modification time.
    EXPECT_EQ(st.st_atime, 1000000000);
    EXPECT_EQ(file_status(tree.path("nope"), info), -1);
    EXPECT_EQ(set_file_time(tree.path("nope"), 1), -1);
}

TEST_F(Files, FileStatusHasSixtyFourBitSizes) {
    std::string p = tree.write("big", "");
    unique_fd fd = open_file(p, O_WRONLY);
    ASSERT_TRUE(fd);
    // The cast comes before the shift because 5 << 30 does not fit in an int. The size is
    // 5368709120; cut to 32 bits it would read as 1073741824, so a narrow field would show.
    // Extending an empty file with ftruncate normally takes up next to no disk space.
    const off_t five_gib = off_t(5) << 30;
    if (ftruncate(fd.get(), five_gib) != 0) GTEST_SKIP() << "no sparse files here";
    file_info info;
    ASSERT_EQ(file_status(p, info), 0);
    EXPECT_EQ(info.size, std::uint64_t(five_gib));
}

TEST_F(Files, RenameNoReplaceKeepsAnExistingTarget) {
    std::string from = tree.write("from", "new");
    std::string to = tree.write("to", "old");
    errno = 0;
    EXPECT_EQ(rename_no_replace(from, to), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(to), "old");
    EXPECT_EQ(read_file(from), "new");
    std::string free_name = tree.path("free");
    // Uses the same source again, which the refused rename must have left in place.
    EXPECT_EQ(rename_no_replace(from, free_name), 0);
    EXPECT_EQ(read_file(free_name), "new");
    EXPECT_FALSE(file_exists(from));
}

TEST_F(Files, RenameFileReplaces) {
    std::string from = tree.write("from", "new");
    std::string to = tree.write("to", "old");
    EXPECT_EQ(rename_file(from, to), 0);
    EXPECT_EQ(read_file(to), "new");
    // The first rename used up the source, so repeating it has nothing to move and fails.
    EXPECT_EQ(rename_file(from, to), -1);
}

TEST_F(Files, OpenedCloseOnExec) {
    std::string p = tree.write("f", "x");
    unique_fd fd = open_file(p, O_RDONLY);
    ASSERT_TRUE(fd);
    // Without this flag, a program started by the process would inherit the descriptor.
    EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    unique_file f = open_stream(p, "rb");
    ASSERT_TRUE(f);
    EXPECT_TRUE(fcntl(fileno(f.get()), F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(open_stream(tree.path("missing"), "rb"));
}

TEST_F(Files, UniqueFdClosesOnce) {
    std::string p = tree.write("f", "x");
    int raw;
    {
        unique_fd a = open_file(p, O_RDONLY);
        raw = a.get();
        unique_fd b = std::move(a);
        // The move must empty the source; otherwise both objects would close the same number.
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        EXPECT_NE(fcntl(raw, F_GETFD), -1);
    }
    // F_GETFD fails on a number that is not open. Nothing may open a file between the end of the
    // block and this line, as the number could be given out again.
    EXPECT_EQ(fcntl(raw, F_GETFD), -1);
}

TEST_F(Files, DirReaderListsEntries) {
    tree.write("d/one.pkt", "1");
    tree.write("d/two.req", "2");
    tree.mkdir("d/sub");
    dir_reader reader(tree.path("d"));
    ASSERT_TRUE(reader.ok());
    std::map<std::string, bool> seen;
    dir_reader::entry e;
    while (reader.next(e)) seen[e.name] = e.is_directory;
    // The map makes the comparison independent of the order in which the directory is read. Being
    // exact, it also shows that "." and ".." are not listed.
    EXPECT_EQ(seen, (std::map<std::string, bool>{{"one.pkt", false}, {"sub", true}, {"two.req", false}}));

    dir_reader missing(tree.path("nowhere"));
    EXPECT_FALSE(missing.ok());
    // A reader that could not open its directory gives no entries, so a loop over it simply ends.
    EXPECT_FALSE(missing.next(e));
}

// What may be planted under a name the daemon writes: each is refused, and nothing is
// written through it or changed in it.
struct planted_entry {
    const char* kind;
    // The errno expected from both open_own_file and rewrite_own_file.
    int error;
};

class PlantedEntries : public testing::TestWithParam<planted_entry> {
protected:
    test::temp_tree tree;
    // Has to be declared after the tree, since members are initialised in that order and this one
    // writes into it.
    std::string outside = tree.write("outside.txt", "untouched");

    // Makes the entry of the given kind and returns its path. An unknown kind leaves the path
    // empty, so a new kind needs a branch here as well as a row in the list of values. A failed
    // step is reported, but the test carries on.
    std::string plant(const std::string& kind) {
        const std::string p = tree.path("spool/entry");
        tree.mkdir("spool");
        if (kind == "symlink") {
            EXPECT_EQ(::symlink(outside.c_str(), p.c_str()), 0);
        } else if (kind == "dangling symlink") {
            EXPECT_EQ(::symlink(tree.path("nowhere").c_str(), p.c_str()), 0);
        } else if (kind == "fifo") {
            // Nobody reads from this fifo, so a blocking open for writing would hang the test. A
            // non-blocking one fails at once with ENXIO.
            EXPECT_EQ(::mkfifo(p.c_str(), 0660), 0);
        } else if (kind == "directory") {
            tree.mkdir("spool/entry");
        } else if (kind == "hard link") {
            EXPECT_EQ(::link(outside.c_str(), p.c_str()), 0);
        } else if (kind == "foreign owner") {
            tree.write("spool/entry", "untouched");
            // Root hands it to another user (the case is run as root only).
            EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
        }
        return p;
    }
};

TEST_P(PlantedEntries, AreNeitherOpenedNorFollowedForWriting) {
    const planted_entry c = GetParam();
    // The owner can be changed to another user only with root's rights, so this row is skipped for
    // ordinary users.
    if (std::string(c.kind) == "foreign owner" && ::geteuid() != 0)
        GTEST_SKIP() << "a file of another user cannot be made without root";
    const std::string p = plant(c.kind);
    errno = 0;
    EXPECT_FALSE(open_own_file(p, O_WRONLY | O_APPEND)) << c.kind;
    EXPECT_EQ(errno, c.error) << c.kind << ": " << std::strerror(errno);
    unique_fd fd;
    errno = 0;
    EXPECT_EQ(rewrite_own_file(p, fd, 0666), -1) << c.kind;
    EXPECT_EQ(errno, c.error) << c.kind;
    EXPECT_FALSE(fd);
    EXPECT_EQ(read_file(outside), "untouched");
    EXPECT_FALSE(::access(tree.path("nowhere").c_str(), F_OK) == 0) << "made through a dangling link";
    if (std::string(c.kind) == "foreign owner") {
        EXPECT_EQ(read_file(p), "untouched");
        // A regular file of another owner is still a regular file for the flow files.
        EXPECT_TRUE(open_plain_file(p, O_RDWR));
    } else if (std::string(c.kind) != "hard link") {
        // Covers the symlinks, the fifo and the directory. A hard link is left out because it is a
        // regular file like its target.
        EXPECT_FALSE(open_plain_file(p, O_RDWR)) << c.kind;
    }
}

// ELOOP is what open gives for a symlink it was told not to follow, whether or not its target
// exists. A hard link would open like any regular file, so its EPERM has to come from a check
// beyond the plain open.
INSTANTIATE_TEST_SUITE_P(Each, PlantedEntries,
                         testing::Values(planted_entry{"symlink", ELOOP}, planted_entry{"dangling symlink", ELOOP},
                                         planted_entry{"fifo", ENXIO}, planted_entry{"directory", EISDIR},
                                         planted_entry{"hard link", EPERM}, planted_entry{"foreign owner", EPERM}),
                         [](const testing::TestParamInfo<planted_entry>& info) {
                             std::string name = info.param.kind;
                             // Test names may not contain spaces, so "hard link" becomes
                             // "hard_link".
                             for (char& ch : name)
                                 if (ch == ' ') ch = '_';
                             return name;
                         });

TEST(OwnFiles, RewriteMakesAMissingFileAndEmptiesAnOwnOne) {
    test::temp_tree tree;
    const std::string p = tree.path("node.try");
    unique_fd fd;
    ASSERT_EQ(rewrite_own_file(p, fd, 0640), 0);
    ASSERT_EQ(::write(fd.get(), "first", 5), 5);
    fd.reset();
    ASSERT_EQ(rewrite_own_file(p, fd, 0640), 0);
    // Shorter than the first content on purpose: if the file were not emptied, it would now read
    // "2irst".
    ASSERT_EQ(::write(fd.get(), "2", 1), 1);
    fd.reset();
    EXPECT_EQ(read_file(p), "2");
    // The descriptor blocks again: the check's non-blocking open does not stay.
    ASSERT_TRUE((fd = open_own_file(p, O_WRONLY)));
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(OwnFiles, EntryTimeAndStatusDoNotFollowASymlink) {
    test::temp_tree tree;
    const std::string target = tree.write("target", "x");
    ASSERT_EQ(set_file_time(target, 1000000000), 0);
    const std::string link = tree.path("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // The time differs from the target's, so the two checks below show which of the two was
    // changed.
    ASSERT_EQ(set_entry_time(link, 1200000000), 0);
    file_info info;
    ASSERT_EQ(file_status(target, info), 0);
    EXPECT_EQ(info.mtime, 1000000000);
    ASSERT_EQ(entry_status(link, info), 0);
    // The status describes the link itself; followed to its target, it would say regular file.
    EXPECT_FALSE(info.is_regular);
    EXPECT_EQ(info.mtime, 1200000000);
}

}  // namespace
}  // namespace vornd
