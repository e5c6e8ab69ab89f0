// SPDX-License-Identifier: GPL-2.0-or-later
// The file operations that log their outcome, on real files.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/files.h"
#include "runtime/file_actions.h"
#include "support/log_capture.h"
#include "support/temp_tree.h"

namespace vornd {
namespace {

using test::log_capture;
using test::read_file;

// Runs the file operations on real files in a temporary tree and checks the return value together
// with the text they log, and in most cases what is left on disk. A test prepares its file first
// and only then starts a log_capture, so the text comes from the operation under test. For the
// retry path, undeletable_file sets up a file that unlink refuses and lifts the block again before
// the fixture's tree is destroyed.
class FileActions : public testing::Test {
protected:
    test::temp_tree tree;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(FileActions, WritePidFileWritesTheProcessId) {
    std::string p = tree.path("vornd.pid");
    log_capture log;
    EXPECT_TRUE(write_pid_file(p, 1));
    EXPECT_EQ(read_file(p), std::to_string(getpid()) + "\n");
    EXPECT_TRUE(contains(log.text(), "created " + p));
}

TEST_F(FileActions, WritePidFileLeavesAnExistingFile) {
    std::string p = tree.write("node.bsy", "1234\n");
    log_capture log;
    EXPECT_FALSE(write_pid_file(p, 2));
    // The old content must survive, so a second process cannot replace the id already stored
    // there.
    EXPECT_EQ(read_file(p), "1234\n");
    EXPECT_TRUE(contains(log.text(), "Can't create " + p + ": ")) << log.text();
}

TEST_F(FileActions, DeleteFileLogsBothOutcomes) {
    std::string p = tree.write("gone", "x");
    {
        // The inner scope ends this capture before the next begins, so each outcome is checked
        // against its own text.
        log_capture log;
        EXPECT_EQ(delete_file(p), 0);
        EXPECT_TRUE(contains(log.text(), "unlinked `" + p + "'"));
    }
    EXPECT_FALSE(file_exists(p));
    log_capture log;
    EXPECT_EQ(delete_file(p), -1);
    EXPECT_TRUE(contains(log.text(), "error unlinking `" + p + "': ")) << log.text();
}

TEST_F(FileActions, DeleteFileRetryGivesUpAtOnceOnAMissingFile) {
    std::string p = tree.path("missing");
    log_capture log;
    EXPECT_EQ(delete_file_retry(p), -1);
    std::string text = log.text();
    EXPECT_TRUE(contains(text, "error unlinking `" + p + "': "));
    // The first and last match coincide only if the line occurs once; the check above rules out
    // that both searches found nothing.
    EXPECT_EQ(text.find("error unlinking"), text.rfind("error unlinking"));  // one attempt, one line
}

TEST_F(FileActions, DeleteFileRetryRemovesAFile) {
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
    // The directory must exist before the file is written into it. Members are initialised in
    // declaration order, so dir_ has to stay declared before path_.
    undeletable_file(test::temp_tree& tree) : dir_(tree.mkdir("locked")), path_(tree.write("locked/file", "x")) {
        // Root passes over directory permission bits, so only the immutable flag makes unlink fail
        // for it.
        if (geteuid() == 0) {
            unique_fd fd = open_file(path_, O_RDONLY);
            int flags = 0;
            // The present flags are read first so that just one bit is added. If any step fails,
            // for example on a file system without these flags, immutable_ stays false and the
            // test is skipped.
            immutable_ = fd && ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0);
            ok_ = immutable_;
        } else {
            // Unlink needs write permission on the directory, not on the file, so mode 0555 here
            // is enough.
            ok_ = chmod(dir_.c_str(), 0555) == 0;
        }
    }
    ~undeletable_file() { release(); }
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }
    // Runs again from the destructor after an explicit call. By then immutable_ is false, so only
    // the chmod is repeated, with the same result.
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

TEST_F(FileActions, DeleteFileRetryTriesFiveTimesWhenRefused) {
    undeletable_file file(tree);
    if (!file.ok()) GTEST_SKIP() << "cannot make a file that unlink refuses here";
    log_capture log;
    // The steady clock keeps the measured wait independent of changes to the system time.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(delete_file_retry(file.path()), -1);
    auto waited = std::chrono::steady_clock::now() - start;
    file.release();
    EXPECT_TRUE(file_exists(file.path()));
    std::string text = log.text();
    EXPECT_TRUE(contains(text, "error unlinking `" + file.path() + "': ")) << text;
    // The refused attempts before the last leave no line of their own.
    EXPECT_EQ(text.find("error unlinking"), text.rfind("error unlinking"));  // logged once, at the end
    EXPECT_GE(waited, std::chrono::seconds(4));  // four pauses between five attempts
}

TEST_F(FileActions, TruncateFile) {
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

}  // namespace
}  // namespace vornd
