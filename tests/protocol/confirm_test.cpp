// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/log_capture.h"
#include "protocol/confirm.h"
#include "protocol/handshake.h"
#include "protocol/sender.h"
#include "sender_fixture.h"

namespace vornd {
namespace {

using test::read_file;

// Drives a sending session through the peer's M_GOT, M_GET and M_SKIP replies and checks what
// becomes of the file, the sent list, the flow file and the status file. A test writes a file into
// a temporary tree, offers it with start_file_transfer and feeds replies through peer_says, which
// gives 1 while the session goes on and 0 when it must end. A reply can meet the file in two
// states: still open in s.out, or read to its end and waiting on s.sent_list. Later tests call
// ND_set_status and remove_from_spool directly, without a peer.
class ConfirmTest : public test::sender_test {
protected:
    // Offers the file and reads it completely, so that it waits on the sent list.
    std::string send_whole(const std::string& path, char action = 'd')
    {
        queue_entry e = entry(path, 0, action);
        EXPECT_EQ(start_file_transfer(s, &e, cfg), 1);
        // Drops the queued M_FILE, so that a later only_message sees just the answer to the peer's
        // reply.
        take_messages();
        // Reading the data to its end is what moves the file from s.out to the sent list; without
        // this, back() below would have no entry to give.
        data_frames();
        return name_size_time(s.sent_list.back());
    }

    // Builds the three words by which a reply names a file, such as "a.txt 10 1700000000". M_GET
    // takes a fourth, the offset, which callers append.
    static std::string name_size_time(const transfer_file& f)
    {
        return f.net_name + " " + std::to_string(f.size) + " " +
               std::to_string(static_cast<uint32_t>(f.time));
    }
};

TEST_F(ConfirmTest, GotRemovesTheConfirmedFile)
{
    test::log_capture log;
    std::string path = tree.write("files/a.txt", "abc");
    std::string got = send_whole(path, 'd');
    ASSERT_EQ(peer_says(M_GOT, got), 1);
    EXPECT_FALSE(tree.exists("files/a.txt"));
    EXPECT_TRUE(s.sent_list.empty());
    EXPECT_EQ(s.files_sent, 1);
    EXPECT_EQ(s.bytes_sent, 3u);
    EXPECT_NE(log.text().find("sent: " + path + " (3, "), std::string::npos);
    // No ND: no status file.
    EXPECT_FALSE(tree.exists("out/outbound/139c0002.stc"));
}

TEST_F(ConfirmTest, GotForAFileNeverOfferedChangesNothing)
{
    std::string path = tree.write("files/a.txt", "abc");
    std::string got = send_whole(path, 'd');
    // Name and size match here and only the time differs; the next reply has the right size and
    // time but another name. Neither may confirm the file, or its 'd' action would delete
    // something the peer never acknowledged.
    ASSERT_EQ(peer_says(M_GOT, "a.txt 3 12345"), 1);  // another time
    ASSERT_EQ(peer_says(M_GOT, "other.txt 3 " + got.substr(got.rfind(' ') + 1)), 1);
    EXPECT_TRUE(tree.exists("files/a.txt"));
    EXPECT_EQ(s.sent_list.size(), 1u);
    EXPECT_EQ(s.files_sent, 0);
}

TEST_F(ConfirmTest, GotOfTheOfferItselfMeansTheRemoteHasIt)
{
    test::log_capture log;
    std::string path = tree.write("files/a.txt", "abcdef");
    queue_entry e = entry(path, 0, 't');
    ASSERT_EQ(start_file_transfer(s, &e, cfg), 1);
    std::string offer = only_message(M_FILE);
    // The offer ends in the offset " 0"; cutting those two characters leaves name, size and time.
    // No data has been read yet, so the reply must match the file open in s.out, not an entry of
    // the sent list.
    ASSERT_EQ(peer_says(M_GOT, offer.substr(0, offer.size() - 2)), 1);
    EXPECT_FALSE(s.out.file);
    EXPECT_TRUE(s.out.net_name.empty());
    EXPECT_EQ(read_file(path), "");  // truncated as its action says
    EXPECT_NE(log.text().find("remote already has a.txt"), std::string::npos);
}

TEST_F(ConfirmTest, TooFewWordsEndTheSession)
{
    EXPECT_EQ(peer_says(M_GOT, "a.txt 3"), 0);
    EXPECT_EQ(only_message(M_ERR), "M_GOT: cannot parse args");
    // Three words would do for M_GOT, but M_GET also needs the offset.
    EXPECT_EQ(peer_says(M_GET, "a.txt 3 4"), 0);
    EXPECT_EQ(only_message(M_ERR), "M_GET: cannot parse args");
}

TEST_F(ConfirmTest, BadTimeIsLoggedAndUsedAsRead)
{
    test::log_capture log;
    // 99999999999 is above 4294967295, the most 32 bits hold. The bad time is only logged: the
    // command is still carried out, matches no file, and the session goes on.
    EXPECT_EQ(peer_says(M_SKIP, "a.txt 3 99999999999"), 1);
    EXPECT_NE(log.text().find("File time parsing error: "), std::string::npos);
    EXPECT_NE(log.text().find("! (M_SKIP \"a.txt 3 99999999999\")"), std::string::npos);
}

TEST_F(ConfirmTest, GetRecallsASentFileFromAnOffset)
{
    std::string path = tree.write("files/a.txt", "0123456789");
    std::string got = send_whole(path);
    // Of ten bytes, offset 7 leaves 10 - 7 = 3, the "789" expected below. The recalled file leaves
    // the sent list at once and returns to it when its data has been read again.
    ASSERT_EQ(peer_says(M_GET, got + " 7"), 1);
    EXPECT_EQ(only_message(M_FILE), got + " 7");
    EXPECT_TRUE(s.sent_list.empty());
    EXPECT_EQ(joined(data_frames()), "789");
    EXPECT_EQ(s.sent_list.size(), 1u);
    // The file was sent with action 'd', but a recall is no confirmation, so it must still be
    // there.
    EXPECT_TRUE(tree.exists("files/a.txt"));
}

TEST_F(ConfirmTest, GetAtTheEndGivesOneEmptyFrame)
{
    std::string path = tree.write("files/a.txt", "0123456789");
    std::string got = send_whole(path);
    // Offset 10 equals the size and is still valid: nothing remains to send, yet one empty frame
    // has to go out. One byte further, 11, is refused in the next test.
    ASSERT_EQ(peer_says(M_GET, got + " 10 NZ"), 1);
    EXPECT_EQ(only_message(M_FILE), got + " 10");  // NZ: no suffix
    auto frames = data_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].empty());
}

TEST_F(ConfirmTest, GetBeyondTheEndEndsTheSessionAndKeepsTheFile)
{
    test::log_capture log;
    std::string path = tree.write("files/a.txt", "0123456789");
    struct stat before {};
    ::stat(path.c_str(), &before);
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
    // Sets the modification time far in the past, so that a touch by the refused M_GET shows. It
    // has to come before send_whole, because the offer carries the file's time and the reply must
    // match it.
    timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    std::string got = send_whole(path);
    EXPECT_EQ(peer_says(M_GET, got + " 11"), 0);
    EXPECT_EQ(only_message(M_ERR),
              "Invalid M_GET violates vornp: offset 11 after end of file, file a.txt size 10");
    EXPECT_NE(log.text().find("GET: remote requests seeking a.txt to 11, file size 10"),
              std::string::npos);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, 10);
    EXPECT_GT(after.st_mtime, 1000000000);  // touched, so the next offer differs
}

TEST_F(ConfirmTest, GetForAnUnknownFileEndsTheSessionAndKeepsEverything)
{
    test::log_capture log;
    std::string path = tree.write("files/a.txt", "0123456789");
    std::string got = send_whole(path);
    // No sent file has this name, so the session ends, but a.txt stays on the sent list and on
    // disk since nothing confirmed it.
    EXPECT_EQ(peer_says(M_GET, "nothing.txt 10 1 0"), 0);
    EXPECT_NE(log.text().find("unexpected M_GET for nothing.txt"), std::string::npos);
    EXPECT_EQ(s.sent_list.size(), 1u);
    EXPECT_TRUE(tree.exists("files/a.txt"));
}

TEST_F(ConfirmTest, GetWhenTheRecalledFileIsGone)
{
    test::log_capture log;
    std::string path = tree.write("files/a.txt", "0123456789");
    std::string got = send_whole(path);
    // The entry is still on the sent list, but recalling it means opening the path again. That
    // failure is logged with the path, and the request is then treated like one for an unknown
    // file.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_EQ(peer_says(M_GET, got + " 0"), 0);
    EXPECT_NE(log.text().find("GET: " + path + ": "), std::string::npos);
    EXPECT_NE(log.text().find("unexpected M_GET for a.txt"), std::string::npos);
}

TEST_F(ConfirmTest, GetOfAStatusEntryUnderNr)
{
    s.nr_flags |= nr_offer_minus1;
    s.nd_flags |= nd_peer_asked;
    // The 's' stands where the file tests pass 0, before the action. Size and time are set by hand
    // because there is no file on disk to take them from.
    queue_entry e = entry("a.txt", 's');
    e.size = 10;
    e.time = 1700000000;
    ASSERT_EQ(start_file_transfer(s, &e, cfg), 1);
    EXPECT_EQ(only_message(M_FILE), "a.txt 10 1700000000 -1");
    // The -1 in the offer leaves the offset to the peer. It asks for 10, the full size, so the
    // answer is a new M_FILE and one empty frame, and the session turns from waiting for M_GET to
    // waiting for M_GOT.
    ASSERT_EQ(peer_says(M_GET, "a.txt 10 1700000000 10"), 1);
    EXPECT_EQ(only_message(M_FILE), "a.txt 10 1700000000 10");
    EXPECT_TRUE(s.waiting_for_got);
    EXPECT_FALSE(s.waiting_for_get);
    auto frames = data_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].empty());
    // The peer completes it and confirms: the status is written for the address.
    ASSERT_EQ(peer_says(M_GOT, "a.txt 10 1700000000"), 1);
    EXPECT_FALSE(s.waiting_for_got);
    EXPECT_EQ(read_file(tree.path("out/outbound/139c0002.stc")), "a.txt 10 1700000000");
}

TEST_F(ConfirmTest, SkipLeavesTheFileInTheOutbound)
{
    test::log_capture log;
    std::string path = tree.write("files/a.txt", "abc");
    std::string got = send_whole(path, 'd');
    // A skip takes the file off the sent list as M_GOT does, but its 'd' action is not carried
    // out, so the content stays for another session.
    ASSERT_EQ(peer_says(M_SKIP, got), 1);
    EXPECT_TRUE(s.skipped);
    EXPECT_TRUE(s.sent_list.empty());
    EXPECT_EQ(read_file(path), "abc");
    EXPECT_NE(log.text().find("a.txt skipped by remote"), std::string::npos);
}

TEST_F(ConfirmTest, SkipOfTheOfferClosesIt)
{
    std::string path = tree.write("files/a.txt", "abc");
    queue_entry e = entry(path, 0, 'd');
    ASSERT_EQ(start_file_transfer(s, &e, cfg), 1);
    std::string offer = only_message(M_FILE);
    // As the data has not been read, the skip meets the file in s.out and must close it there; the
    // cut again removes the offset " 0".
    ASSERT_EQ(peer_says(M_SKIP, offer.substr(0, offer.size() - 2)), 1);
    EXPECT_FALSE(s.out.file);
    EXPECT_TRUE(s.skipped);
    EXPECT_TRUE(tree.exists("files/a.txt"));
}

TEST_F(ConfirmTest, SkipOfAStatusEntryEndsTheSession)
{
    test::log_capture log;
    std::string stc = tree.write("out/outbound/139c0002.stc", "a.txt 10 1700000000");
    queue_entry e = entry("a.txt", 's');
    e.size = 10;
    e.time = 1700000000;
    ASSERT_EQ(start_file_transfer(s, &e, cfg), 1);
    take_messages();
    EXPECT_EQ(peer_says(M_SKIP, "a.txt 10 1700000000"), 0);
    EXPECT_EQ(only_message(M_ERR), "Cannot skip ND-status");
    EXPECT_NE(log.text().find("Cannot skip ND-status, session dropped"), std::string::npos);
    // The refused skip must leave the status from before the session as it was.
    EXPECT_EQ(read_file(stc), "a.txt 10 1700000000");
}

TEST_F(ConfirmTest, NdStatusFileWrittenAndCleared)
{
    ftn_address a = addr("2:5020/2");
    EXPECT_EQ(ND_set_status("x.pkt 100 12345", a, s, cfg), 1);
    // The name comes from the address 2:5020/2: net 5020 is 139c in hexadecimal and node 2 is
    // 0002.
    EXPECT_EQ(read_file(tree.path("out/outbound/139c0002.stc")), "x.pkt 100 12345");
    EXPECT_EQ(ND_set_status("y.pkt 5 1", a, s, cfg), 1);
    // A new status replaces the old one; it is not appended.
    EXPECT_EQ(read_file(tree.path("out/outbound/139c0002.stc")), "y.pkt 5 1");
    EXPECT_EQ(ND_set_status("", a, s, cfg), 1);
    EXPECT_FALSE(tree.exists("out/outbound/139c0002.stc"));
    EXPECT_EQ(ND_set_status("", a, s, cfg), 1);  // already gone

    ftn_address none;
    EXPECT_EQ(ND_set_status("x", none, s, cfg), 0);
    ftn_address foreign = a;
    // The numbers stay 2:5020/2 and only the domain changes, so the 0 below is due to the domain
    // alone.
    foreign.domain = "othernet";
    EXPECT_EQ(ND_set_status("x", foreign, s, cfg), 0);
}

TEST_F(ConfirmTest, NdGotWritesTheStatusUntilTheNextGet)
{
    s.nd_flags |= nd_peer_asked;
    std::string path = tree.write("files/a.txt", "abc");
    std::string got = send_whole(path, 0);
    ASSERT_EQ(peer_says(M_GOT, got), 1);
    EXPECT_EQ(read_file(tree.path("out/outbound/139c0002.stc")), got);

    std::string p2 = tree.write("files/b.txt", "0123");
    std::string got2 = send_whole(p2, 0);
    // The M_GET for the second file clears the status that the first file's M_GOT wrote: the file
    // goes, and nd_addr falls back to zone -1.
    ASSERT_EQ(peer_says(M_GET, got2 + " 2"), 1);
    EXPECT_FALSE(tree.exists("out/outbound/139c0002.stc"));
    EXPECT_EQ(s.nd_addr.zone, -1);
}

TEST_F(ConfirmTest, RemoveFromSpoolMarksLinesAndDeletesTheDoneFlowFile)
{
    std::string a = tree.write("files/a.txt", "a");
    std::string b = tree.write("files/b.txt", "b");
    // Two entries in one flow file, so that finishing the first leaves work behind and finishing
    // the second does not.
    std::string flo = tree.write("out/outbound/139c0002.flo", "^" + a + "\n#" + b + "\n");
    transfer_file fa;
    fa.path = a;
    EXPECT_EQ(remove_from_spool(s, flo.c_str(), &fa, 'd', cfg), 1);
    // The line is marked done by writing "~" over its first character, which keeps the length. The
    // line for b is still pending, so the flow file has to stay.
    EXPECT_EQ(read_file(flo), "~" + a + "\n#" + b + "\n");
    EXPECT_FALSE(tree.exists("files/a.txt"));

    transfer_file fb;
    fb.path = b;
    EXPECT_EQ(remove_from_spool(s, flo.c_str(), &fb, 't', cfg), 1);
    // With b marked too, no pending line is left and the flow file itself is deleted. Action 't'
    // empties b but keeps it.
    EXPECT_FALSE(tree.exists("out/outbound/139c0002.flo"));
    EXPECT_EQ(read_file(b), "");
}

TEST_F(ConfirmTest, RemoveFromSpoolWithoutTheFlowFileLeavesTheFile)
{
    std::string a = tree.write("files/a.txt", "a");
    transfer_file fa;
    fa.path = a;
    std::string flo = tree.path("out/outbound/139c0002.flo");
    // The line cannot be marked without the flow file, so the result is 0 and the 'd' action is
    // held back.
    EXPECT_EQ(remove_from_spool(s, flo.c_str(), &fa, 'd', cfg), 0);
    EXPECT_TRUE(tree.exists("files/a.txt"));
}

TEST_F(ConfirmTest, KillListAndNotToSendList)
{
    test::log_capture log;
    std::string a = tree.write("files/later.txt", "a");
    transfer_file fa;
    fa.path = a;
    // A null flow file means there is no line to mark. Action 's' only records the path and action
    // in the kill list; the file is not touched yet.
    EXPECT_EQ(remove_from_spool(s, nullptr, &fa, 's', cfg), 1);
    ASSERT_EQ(s.kill_list.size(), 1u);
    EXPECT_EQ(s.kill_list[0].path, a);
    EXPECT_EQ(s.kill_list[0].action, 's');
    EXPECT_TRUE(tree.exists("files/later.txt"));

    // Something unlink refuses even to root: a directory.
    std::string dir = tree.mkdir("files/stuck.dir");
    // The content also keeps the directory from being removed as an empty one.
    tree.write("files/stuck.dir/inside", "x");
    transfer_file fd;
    fd.path = dir;
    // The result is 1 although the deletion fails: the path goes on the not-to-send list instead,
    // which keeps it from being offered again.
    EXPECT_EQ(remove_from_spool(s, nullptr, &fd, 'd', cfg), 1);
    EXPECT_TRUE(on_not_to_send_list(s, dir));
    EXPECT_NE(log.text().find("adding file `" + dir + "' to not-to-send list"), std::string::npos);
}

TEST_F(ConfirmTest, ReadOnlyFileIsDeleted)
{
    std::string a = tree.write("files/ro.txt", "a");
    ASSERT_EQ(::chmod(a.c_str(), 0444), 0);
    transfer_file fa;
    fa.path = a;
    EXPECT_EQ(remove_from_spool(s, nullptr, &fa, 'd', cfg), 1);
    EXPECT_FALSE(tree.exists("files/ro.txt"));
    // On POSIX, deleting needs write permission on the directory, not on the file, so mode 0444
    // must not lead to the not-to-send fallback.
    EXPECT_TRUE(s.not_to_send.empty());
}

}  // namespace
}  // namespace vornd
