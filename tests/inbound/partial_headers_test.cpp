// SPDX-License-Identifier: GPL-2.0-or-later
#include "inbound/partial_headers.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "support/child_process.h"
#include "support/temp_tree.h"

namespace vornd {
namespace {

// Lists partial header files in a real temporary directory and compares the result with what each
// test did on disk. What the code under test remembers about a directory outlives a single call,
// so the order of steps matters: a change made behind its back needs a wait before the next
// listing, while one reported through note_partial_header or forget_partial_header must show
// without it. Tests that need the disk itself pass true as the third argument of
// list_partial_headers. Unreadable entries are folded into one marker, so that a whole listing can
// be compared as a map.
std::map<std::string, std::string> lines_of(const std::string& dir)
{
    std::vector<partial_header> headers;
    EXPECT_TRUE(list_partial_headers(dir, headers));
    std::map<std::string, std::string> out;
    for (const partial_header& h : headers) out[h.entry] = h.readable ? h.line : "<unreadable>";
    return out;
}

class PartialHeadersTest : public ::testing::Test {
protected:
    test::temp_tree tree;
    // Must stay declared after tree, since its initializer calls tree.mkdir and members are built
    // in declaration order.
    std::string dir = tree.mkdir("tmp");
    // The body runs before the members are destroyed, so dir is still valid here.
    ~PartialHeadersTest() override { forget_partial_headers(dir); }
};

TEST_F(PartialHeadersTest, OnlyHeaderNamesAndNothingButRegularFilesIsRead)
{
    tree.write("tmp/0123abcd.hr", "a.pkt 1 2 2:5020/1\n");
    tree.write("tmp/0123ABCD.HR", "b.pkt 1 2 2:5020/1\n");
    tree.write("tmp/0123abcd.dt", "data");
    // Seven hex digits here and a "g" in the next name: each misses the eight hex digits of a
    // header name by one character, so neither may appear even as unreadable.
    tree.write("tmp/0123abc.hr", "short name\n");
    tree.write("tmp/0123abcg.hr", "not hex\n");
    // Planted under header names: a directory, a symlink to a header-like file
    // outside, a FIFO (which would block a plain open for reading).
    tree.mkdir("tmp/11111111.hr");
    const std::string outside = tree.write("outside.txt", "c.pkt 1 2 2:5020/1\n");
    ASSERT_EQ(::symlink(outside.c_str(), tree.path("tmp/22222222.hr").c_str()), 0);
    ASSERT_EQ(::mkfifo(tree.path("tmp/33333333.hr").c_str(), 0660), 0);
    auto lines = lines_of(dir);
    // An entry with a header name that is not a regular file stays in the listing, marked
    // unreadable, rather than being dropped.
    EXPECT_EQ(lines, (std::map<std::string, std::string>{{"0123abcd.hr", "a.pkt 1 2 2:5020/1\n"},
                                                         {"0123ABCD.HR", "b.pkt 1 2 2:5020/1\n"},
                                                         {"11111111.hr", "<unreadable>"},
                                                         {"22222222.hr", "<unreadable>"},
                                                         {"33333333.hr", "<unreadable>"}}));
    std::vector<partial_header> headers;
    ASSERT_TRUE(list_partial_headers(dir, headers, true));
    std::map<std::string, int> errors;
    for (const partial_header& h : headers) errors[h.entry] = h.error;
    EXPECT_EQ(errors["11111111.hr"], EISDIR);
    // The link's target holds a well-formed line, so following the link would have given a
    // readable header instead of this error.
    EXPECT_EQ(errors["22222222.hr"], ELOOP);
    EXPECT_EQ(errors["33333333.hr"], EPERM);
}

// What other programs do to the directory shows once a listing from disk is due: the
// directory changed and the last listing is a fifth of a second old.
void let_a_listing_come_due() { ::usleep(250 * 1000); }

TEST_F(PartialHeadersTest, FollowsWhatOtherProgramsDoToTheDirectory)
{
    tree.write("tmp/00000001.hr", "a 1 2 2:5020/1\n");
    // This listing also starts the age that the wait below has to outlast.
    EXPECT_EQ(lines_of(dir).size(), 1u);
    tree.write("tmp/00000002.hr", "b 1 2 2:5020/1\n");
    let_a_listing_come_due();
    EXPECT_EQ(lines_of(dir)["00000002.hr"], "b 1 2 2:5020/1\n");
    std::filesystem::remove(tree.path("tmp/00000001.hr"));
    let_a_listing_come_due();
    EXPECT_EQ(lines_of(dir), (std::map<std::string, std::string>{{"00000002.hr", "b 1 2 2:5020/1\n"}}));
}

TEST_F(PartialHeadersTest, OwnChangesShowAtOnce)
{
    // Listing the empty directory first makes the next listing too recent to be due, so the new
    // header has to show through the note and not through a fresh look at the disk.
    EXPECT_TRUE(lines_of(dir).empty());
    std::string hr = tree.write("tmp/00000001.hr", "a 1 2 2:5020/1\n");
    note_partial_header(hr, "a 1 2 2:5020/1\n");
    EXPECT_EQ(lines_of(dir)["00000001.hr"], "a 1 2 2:5020/1\n");
    std::filesystem::remove(hr);
    forget_partial_header(hr);
    EXPECT_TRUE(lines_of(dir).empty());
}

TEST_F(PartialHeadersTest, ConfirmingReadsTheDisk)
{
    std::string hr = tree.write("tmp/00000001.hr", "a 1 2 2:5020/1\n");
    EXPECT_EQ(lines_of(dir).size(), 1u);
    EXPECT_TRUE(confirm_partial_header(hr, "a 1 2 2:5020/1\n"));
    // The file is still there, so a line that differs from its content is enough to fail.
    EXPECT_FALSE(confirm_partial_header(hr, "b 1 2 2:5020/1\n"));
    std::filesystem::remove(hr);
    EXPECT_FALSE(confirm_partial_header(hr, "a 1 2 2:5020/1\n"));
    // A header that did not hold sends the next listing to the disk.
    EXPECT_TRUE(lines_of(dir).empty());
    std::vector<partial_header> headers;
    tree.write("tmp/00000003.hr", "c 1 2 2:5020/1\n");
    // No wait and no note come before this call: reading from disk is what must bring up the new
    // file.
    ASSERT_TRUE(list_partial_headers(dir, headers, true));
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].entry, "00000003.hr");
}

TEST_F(PartialHeadersTest, AHeaderStillBeingWrittenIsReadAgain)
{
    std::string hr = tree.write("tmp/00000001.hr", "");
    EXPECT_EQ(lines_of(dir)["00000001.hr"], "");
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the next listing. Appending adds no name to the directory, so the growth from 0 to 8
    // and then 21 bytes has to be noticed on the file itself.
    std::ofstream(hr, std::ios::app) << "a.pkt 10";
    EXPECT_EQ(lines_of(dir)["00000001.hr"], "a.pkt 10");
    std::ofstream(hr, std::ios::app) << " 20 2:5020/1\n";
    EXPECT_EQ(lines_of(dir)["00000001.hr"], "a.pkt 10 20 2:5020/1\n");
}

TEST_F(PartialHeadersTest, AHeaderReplacedUnderItsNameIsReadAgain)
{
    tree.write("tmp/00000001.hr", "old 1 2 2:5020/1\n");
    EXPECT_EQ(lines_of(dir)["00000001.hr"], "old 1 2 2:5020/1\n");
    // Another file under the name: made aside and renamed over it, so its inode differs
    // while the first one is still open here.
    std::ifstream keep(tree.path("tmp/00000001.hr"));
    // The old and new lines are both 17 bytes long, so the size cannot give the replacement away.
    std::string fresh = tree.write("aside.hr", "new 1 2 2:5020/1\n");
    std::filesystem::rename(fresh, tree.path("tmp/00000001.hr"));
    let_a_listing_come_due();
    EXPECT_EQ(lines_of(dir)["00000001.hr"], "new 1 2 2:5020/1\n");
}

TEST_F(PartialHeadersTest, AnUnreadableHeaderIsReportedAndNotRemembered)
{
    const std::string hr = tree.write("tmp/00000001.hr", "a 1 2 2:5020/1\n");
    // What the listing shows with the header unreadable, then readable again.
    auto unreadable_then_readable = [&] {
        ::chmod(hr.c_str(), 0);
        // Stored before the mode is restored, so this listing runs while the file is unreadable.
        std::string first = lines_of(dir)["00000001.hr"];
        ::chmod(hr.c_str(), 0644);
        // A chmod of the file leaves the directory's own entries alone, so a remembered failure
        // would show here as a second unreadable marker.
        return first + "|" + lines_of(dir)["00000001.hr"];
    };
    const std::string expected = "<unreadable>|a 1 2 2:5020/1\n";
    if (::geteuid() != 0) {
        EXPECT_EQ(unreadable_then_readable(), expected);
        return;
    }
    // Root reads any file: the case runs in a child that gives the tree to an ordinary
    // user and becomes that user.
    const uid_t nobody = 65534;
    test::child_result r = test::run_in_child([&] {
        for (const std::string& p : {tree.root(), dir, hr})
            if (::chown(p.c_str(), nobody, nobody) != 0) std::_Exit(3);
        // The groups go first: after setuid the process no longer has the privilege to change
        // them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) std::_Exit(4);
        // Tells a tree the new user cannot reach, for instance through a closed parent directory,
        // from a wrong listing.
        if (::geteuid() != nobody || ::access(hr.c_str(), R_OK) != 0) std::_Exit(5);
        const std::string got = unreadable_then_readable();
        std::fprintf(stderr, "%s", got.c_str());
        // _Exit runs no destructors, so the child leaves the fixture and its tree to the parent.
        std::_Exit(got == expected ? 0 : 1);
    });
    EXPECT_EQ(r.status, 0) << "the child saw: " << r.err << " (3: chown, 4: dropping root, 5: no access)";
}

TEST_F(PartialHeadersTest, FiltersByNameAndByAddress)
{
    tree.write("tmp/00000001.hr", "a.pkt 1 2 2:5020/1@fidonet\n");
    tree.write("tmp/00000002.hr", "b.pkt 1 2 2:5020/1.0\n");
    tree.write("tmp/00000003.hr", "a.pkt 1 2 2:5020/2\n");
    tree.write("tmp/00000004.hr", "c.pkt 1 2 5020/1\n");      // not the plain form
    tree.write("tmp/00000005.hr", "garbage\n");
    // The disk pass comes first, and the second pass must filter the same way without asking for
    // the disk.
    for (bool from_disk : {true, false}) {
        SCOPED_TRACE(from_disk);
        auto entries = [&](const header_filter& filter) {
            std::vector<partial_header> headers;
            EXPECT_TRUE(list_partial_headers(dir, headers, from_disk, filter));
            std::set<std::string> out;
            for (const partial_header& h : headers) out.insert(h.entry);
            return out;
        };
        std::string name = "a.pkt";
        header_filter by_name;
        // The filter holds only a pointer, so name has to outlive the calls that use it, as keys
        // does below.
        by_name.name = &name;
        EXPECT_EQ(entries(by_name), (std::set<std::string>{"00000001.hr", "00000003.hr"}));
        std::vector<std::string> keys{partial_address_key(2, 5020, 1, 0)};
        header_filter by_address;
        by_address.address_keys = &keys;
        // The key for 2:5020/1.0 matches both with a domain and with an explicit zero point. Only
        // 00000003.hr, plainly for 2:5020/2, is left out; lines whose address is not in the plain
        // form are kept, so the caller still gets to see them.
        EXPECT_EQ(entries(by_address),
                  (std::set<std::string>{"00000001.hr", "00000002.hr", "00000004.hr", "00000005.hr"}));
        EXPECT_EQ(entries({}).size(), 5u);
    }
}

TEST_F(PartialHeadersTest, AMissingDirectoryIsAnError)
{
    std::vector<partial_header> headers;
    // Cleared so that an ENOENT left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_FALSE(list_partial_headers(tree.path("none"), headers));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace vornd
