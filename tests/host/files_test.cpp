// Path and file helpers on real files, with their log lines.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/files.h"
#include "support/log_capture.h"
#include "support/temp_tree.h"

namespace vornd {
namespace {

using test::log_capture;
using test::read_file;

class Files : public testing::Test {
protected:
    test::temp_tree tree;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(Files, MakePathCreatesEveryLevel) {
    ASSERT_EQ(make_path(tree.path("a/b/c")), 0);
    EXPECT_TRUE(is_directory(tree.path("a")));
    EXPECT_TRUE(is_directory(tree.path("a/b")));
    EXPECT_TRUE(is_directory(tree.path("a/b/c")));
    EXPECT_EQ(make_path(tree.path("a/b/c")), 0);  // already there
    EXPECT_EQ(make_path(tree.path("a//d/")), 0);
    EXPECT_TRUE(is_directory(tree.path("a/d")));
}

TEST_F(Files, MakePathStopsAtAFile) {
    tree.write("a/b", "not a directory");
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
    EXPECT_EQ(make_parent_path("no-separator"), 0);
}

TEST_F(Files, CreateEmptyFileIsExclusive) {
    std::string p = tree.path("flag");
    EXPECT_TRUE(create_empty_file(p));
    EXPECT_EQ(read_file(p), "");
    tree.write("flag", "kept");
    EXPECT_FALSE(create_empty_file(p));
    EXPECT_EQ(read_file(p), "kept");
    EXPECT_FALSE(create_empty_file(tree.path("missing/dir/flag")));
}

TEST_F(Files, WritePidFileWritesTheProcessId) {
    std::string p = tree.path("vornd.pid");
    log_capture log;
    EXPECT_TRUE(write_pid_file(p, 1));
    EXPECT_EQ(read_file(p), std::to_string(getpid()) + "\n");
    EXPECT_TRUE(contains(log.text(), "created " + p));
}

TEST_F(Files, WritePidFileLeavesAnExistingFile) {
    std::string p = tree.write("node.bsy", "1234\n");
    log_capture log;
    EXPECT_FALSE(write_pid_file(p, 2));
    EXPECT_EQ(read_file(p), "1234\n");
    EXPECT_TRUE(contains(log.text(), "Can't create " + p + ": ")) << log.text();
}

TEST_F(Files, DeleteFileLogsBothOutcomes) {
    std::string p = tree.write("gone", "x");
    {
        log_capture log;
        EXPECT_EQ(delete_file(p), 0);
        EXPECT_TRUE(contains(log.text(), "unlinked `" + p + "'"));
    }
    EXPECT_FALSE(file_exists(p));
    log_capture log;
    EXPECT_EQ(delete_file(p), -1);
    EXPECT_TRUE(contains(log.text(), "error unlinking `" + p + "': ")) << log.text();
}

TEST_F(Files, DeleteFileRetryGivesUpAtOnceOnAMissingFile) {
    std::string p = tree.path("missing");
    log_capture log;
    EXPECT_EQ(delete_file_retry(p), -1);
    std::string text = log.text();
    EXPECT_TRUE(contains(text, "error unlinking `" + p + "': "));
    EXPECT_EQ(text.find("error unlinking"), text.rfind("error unlinking"));  // one attempt, one line
}

TEST_F(Files, DeleteFileRetryRemovesAFile) {
    std::string p = tree.write("file", "x");
    log_capture log;
    EXPECT_EQ(delete_file_retry(p), 0);
    EXPECT_FALSE(file_exists(p));
    EXPECT_TRUE(contains(log.text(), "unlinked `" + p + "'"));
}

// Makes a file that unlink refuses with EPERM or EACCES until release() is called:
// immutable for root, in a read-only directory for anyone else.
class undeletable_file {
public:
    undeletable_file(test::temp_tree& tree) : dir_(tree.mkdir("locked")), path_(tree.write("locked/file", "x")) {
        if (geteuid() == 0) {
            unique_fd fd = open_file(path_, O_RDONLY);
            int flags = 0;
            immutable_ = fd && ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0);
            ok_ = immutable_;
        } else {
            ok_ = chmod(dir_.c_str(), 0555) == 0;
        }
    }
    ~undeletable_file() { release(); }
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }
    void release() {
        if (immutable_) {
            unique_fd fd = open_file(path_, O_RDONLY);
            int flags = 0;
            if (fd && ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
            }
            immutable_ = false;
        }
        chmod(dir_.c_str(), 0755);
    }

private:
    std::string dir_, path_;
    bool ok_ = false, immutable_ = false;
};

TEST_F(Files, DeleteFileRetryTriesFiveTimesWhenRefused) {
    undeletable_file file(tree);
    if (!file.ok()) GTEST_SKIP() << "cannot make a file that unlink refuses here";
    log_capture log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(delete_file_retry(file.path()), -1);
    auto waited = std::chrono::steady_clock::now() - start;
    file.release();
    EXPECT_TRUE(file_exists(file.path()));
    std::string text = log.text();
    EXPECT_TRUE(contains(text, "error unlinking `" + file.path() + "': ")) << text;
    EXPECT_EQ(text.find("error unlinking"), text.rfind("error unlinking"));  // logged once, at the end
    EXPECT_GE(waited, std::chrono::seconds(4));  // four pauses between five attempts
}

TEST_F(Files, TruncateFile) {
    std::string p = tree.write("sent.pkt", "some content");
    {
        log_capture log;
        EXPECT_EQ(truncate_file(p), 0);
        EXPECT_TRUE(contains(log.text(), "truncated " + p));
    }
    EXPECT_EQ(read_file(p), "");
    std::string missing = tree.path("missing.pkt");
    log_capture log;
    EXPECT_EQ(truncate_file(missing), -1);
    EXPECT_TRUE(contains(log.text(), "cannot truncate `" + missing + "': "));
    EXPECT_FALSE(file_exists(missing));  // not made again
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
    EXPECT_EQ(st.st_atime, 1000000000);
    EXPECT_EQ(file_status(tree.path("nope"), info), -1);
    EXPECT_EQ(set_file_time(tree.path("nope"), 1), -1);
}

TEST_F(Files, FileStatusHasSixtyFourBitSizes) {
    std::string p = tree.write("big", "");
    unique_fd fd = open_file(p, O_WRONLY);
    ASSERT_TRUE(fd);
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
    EXPECT_EQ(rename_no_replace(from, free_name), 0);
    EXPECT_EQ(read_file(free_name), "new");
    EXPECT_FALSE(file_exists(from));
}

TEST_F(Files, RenameFileReplaces) {
    std::string from = tree.write("from", "new");
    std::string to = tree.write("to", "old");
    EXPECT_EQ(rename_file(from, to), 0);
    EXPECT_EQ(read_file(to), "new");
    EXPECT_EQ(rename_file(from, to), -1);
}

TEST_F(Files, OpenedCloseOnExec) {
    std::string p = tree.write("f", "x");
    unique_fd fd = open_file(p, O_RDONLY);
    ASSERT_TRUE(fd);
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
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        EXPECT_NE(fcntl(raw, F_GETFD), -1);
    }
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
    EXPECT_EQ(seen, (std::map<std::string, bool>{{"one.pkt", false}, {"sub", true}, {"two.req", false}}));

    dir_reader missing(tree.path("nowhere"));
    EXPECT_FALSE(missing.ok());
    EXPECT_FALSE(missing.next(e));
}

}  // namespace
}  // namespace vornd
