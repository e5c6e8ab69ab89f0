// SPDX-License-Identifier: GPL-2.0-or-later
// Confirmations against flow files that change while the session runs: lines appended
// by another program, a flow file replaced under its name, a last line still being
// written, duplicate lines, and a line ahead of the session's read position.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "protocol/confirm.h"
#include "protocol/sender.h"
#include "sender_fixture.h"

namespace vornd {
namespace {

using test::read_file;

// Drives remove_from_spool and the session's sender against flow files that the tests alter
// between confirmations. confirm() plays one acknowledgement: it names a sent file and an action,
// and each line naming that file then has its first character overwritten with a tilde. The flow
// file has to stay while a line is unmarked and disappear with the confirmation that marks the
// last one. The tests compare the file byte for byte after a step, because a line marked at a
// stale position would damage a neighbour.
class FlowConfirmTest : public test::sender_test {
protected:
    // What another program does: appends to the flow file.
    void append(const std::string& path, const std::string& text)
    {
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before the next confirmation reads it.
        std::ofstream(path, std::ios::app | std::ios::binary) << text;
    }

    int confirm(const std::string& flo, const std::string& file, char action)
    {
        // Nothing but the path is filled in: a line is matched by the name it carries, not by size
        // or time.
        transfer_file f;
        f.path = file;
        return remove_from_spool(s, flo.c_str(), &f, action, cfg);
    }
};

TEST_F(FlowConfirmTest, LinesAppendedDuringTheSessionKeepTheFlowFile)
{
    std::string a = tree.write("files/a", "a"), b = tree.write("files/b", "b");
    std::string c = tree.write("files/c", "c");
    std::string flo = tree.write("out/outbound/139c0002.flo", "^" + a + "\n^" + b + "\n");
    ASSERT_EQ(confirm(flo, a, 'd'), 1);
    // Written after the first confirmation, so anything remembered from that read no longer covers
    // the whole file. Deleting the flow file once a and b are done would lose the line for c.
    append(flo, "^" + c + "\n");
    ASSERT_EQ(confirm(flo, b, 'd'), 1);
    EXPECT_EQ(read_file(flo), "~" + a + "\n~" + b + "\n^" + c + "\n");
    ASSERT_EQ(confirm(flo, c, 'd'), 1);
    EXPECT_FALSE(tree.exists("out/outbound/139c0002.flo"));
    EXPECT_FALSE(tree.exists("files/c"));
}

TEST_F(FlowConfirmTest, AFlowFileReplacedUnderItsNameIsReadAfresh)
{
    std::string a = tree.write("files/a", "a"), b = tree.write("files/b", "b");
    std::string c = tree.write("files/c", "c");
    std::string flo = tree.write("out/outbound/139c0002.flo", "^" + a + "\n^" + b + "\n");
    ASSERT_EQ(confirm(flo, a, 'd'), 1);
    // The new file has the length of the old one and its second line at the same place, so neither
    // gives the replacement away. Its first line is unmarked, though, and taking it for the
    // finished line of a would delete the flow file with c still waiting.
    std::string fresh = tree.write("out/outbound/new.tmp", "#" + c + "\n^" + b + "\n");
    std::filesystem::rename(fresh, flo);
    ASSERT_EQ(confirm(flo, b, 'd'), 1);
    EXPECT_EQ(read_file(flo), "#" + c + "\n~" + b + "\n");
    // Action t leaves the sent file reading back as empty, where d removes it.
    ASSERT_EQ(confirm(flo, c, 't'), 1);
    EXPECT_FALSE(tree.exists("out/outbound/139c0002.flo"));
    EXPECT_EQ(read_file(c), "");
}

TEST_F(FlowConfirmTest, ALastLineWrittenInTwoPiecesIsOneLine)
{
    std::string a = tree.write("files/a", "a"), bx = tree.write("files/bx", "b");
    // The last line lacks its final character and its newline, so for now it names files/b instead
    // of files/bx. It still counts as work and keeps the flow file.
    std::string flo = tree.write("out/outbound/139c0002.flo", "^" + a + "\n^" + bx.substr(0, bx.size() - 1));
    ASSERT_EQ(confirm(flo, a, 'd'), 1);
    EXPECT_TRUE(tree.exists("out/outbound/139c0002.flo"));
    append(flo, "x\n");
    ASSERT_EQ(confirm(flo, bx, 'd'), 1);
    EXPECT_FALSE(tree.exists("out/outbound/139c0002.flo"));
    EXPECT_FALSE(tree.exists("files/bx"));
}

TEST_F(FlowConfirmTest, EveryLineNamingTheFileIsMarked)
{
    std::string a = tree.write("files/a", "a"), keep = tree.write("files/keep", "k");
    // Lines one and three name a, the third with trailing blanks that the comparison ignores. The
    // fourth merely begins with the same path and must stay as it is.
    std::string flo = tree.write("out/outbound/139c0002.flo",
                                 "^" + a + "\n" + keep + "\n#" + a + "  \n" + a + "x\n");
    ASSERT_EQ(confirm(flo, a, 'd'), 1);
    EXPECT_EQ(read_file(flo), "~" + a + "\n" + keep + "\n~" + a + "  \n" + a + "x\n");
    ASSERT_EQ(confirm(flo, keep, 0), 1);
    // A plain line has its own first character overwritten.
    EXPECT_EQ(read_file(flo), "~" + a + "\n~" + keep.substr(1) + "\n~" + a + "  \n" + a + "x\n");
    EXPECT_TRUE(tree.exists("out/outbound/139c0002.flo"));  // "...x" still has work
}

TEST_F(FlowConfirmTest, LongLinesCompareByTheirFirstCharacters)
{
    // A line is read up to 259 characters; the rest of it is ignored, as when the
    // session reads the flow file.
    std::string name = "files/" + std::string(240, 'n');
    std::string a = tree.write(name, "a");
    std::string cut = ("^" + a).substr(0, 259);
    std::string flo = tree.write("out/outbound/139c0002.flo", cut + std::string(50, 'z') + "\n");
    // The 50 z characters begin where the cut ends, so they play no part in the match. Action 0 is
    // used as no file has to be removed here.
    ASSERT_EQ(confirm(flo, cut.substr(1), 0), 1);
    EXPECT_FALSE(tree.exists("out/outbound/139c0002.flo"));
}

TEST_F(FlowConfirmTest, ALineAheadOfTheSessionMarkedDoneIsNotOfferedAgain)
{
    std::string a = tree.write("files/a.txt", "aaa"), b = tree.write("files/b.txt", "bb");
    std::string flo = tree.write("out/outbound/139c0002.flo", a + "\n" + b + "\n" + a + "\n");
    queue_entry e = entry(flo, 'l');
    ASSERT_EQ(start_file_transfer(s, &e, cfg), 1);
    take_messages();
    data_frames();
    // The acknowledgement gives name, size and time. It marks the third line as well as the first,
    // although the session has not read that far yet.
    ASSERT_EQ(peer_says(M_GOT, "a.txt 3 " + std::to_string(s.sent_list[0].time)), 1);
    EXPECT_EQ(read_file(flo), "~" + a.substr(1) + "\n" + b + "\n~" + a.substr(1) + "\n");
    ASSERT_EQ(start_file_transfer(s, nullptr, cfg), 1);
    EXPECT_EQ(s.out.path, b);
    take_messages();
    data_frames();
    ASSERT_EQ(peer_says(M_GOT, "b.txt 2 " + std::to_string(s.sent_list[0].time)), 1);
    // Zero means nothing is left to offer. Without the mark on the third line, a.txt would go out
    // a second time.
    EXPECT_EQ(start_file_transfer(s, nullptr, cfg), 0);
    EXPECT_FALSE(tree.exists("out/outbound/139c0002.flo"));
    EXPECT_TRUE(tree.exists("files/a.txt"));
}

TEST_F(FlowConfirmTest, ManyLinesConfirmedInOrderLeaveNothing)
{
    std::string lines;
    std::vector<std::string> files;
    for (int i = 0; i < 300; ++i) {
        files.push_back(tree.write("files/p" + std::to_string(i), "x"));
        lines += "^" + files.back() + "\n";
    }
    std::string flo = tree.write("out/outbound/139c0002.flo", lines);
    for (size_t i = 0; i < files.size(); ++i) {
        ASSERT_EQ(confirm(flo, files[i], 'd'), 1);
        // The flow file must survive confirmation 299 (299 < 300) and be gone after number 300.
        ASSERT_EQ(tree.exists("out/outbound/139c0002.flo"), i + 1 < files.size()) << i;
    }
    for (const std::string& f : files) EXPECT_FALSE(std::filesystem::exists(f));
}

}  // namespace
}  // namespace vornd
