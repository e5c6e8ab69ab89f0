// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/receiver.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <thread>

#include "support/log_capture.h"
#include "inbound/partial.h"
#include "protocol/receive_fixture.h"
#include "protocol/handshake.h"
#include "protocol/session_loop.h"

namespace vornd {
namespace {

using test::files_in;
using test::queued;
using msgs = std::vector<queued>;

// Feeds the receiver M_FILE offers, data frames and M_EOB and checks its answers: M_GOT for a file
// that is done with, M_SKIP for one left with the sender, M_GET for another offset, M_ERR when the
// session must end. A return of 1 from offer(), data() or peer_says() means the session goes on, 0
// that it ends. Tests that make several offers call interrupt_receive between them where a file is
// still open. The last test runs session_loop itself against a peer thread.
class ReceiverTest : public test::receive_test {};

TEST_F(ReceiverTest, SkipEntriesAnswerWithGotOrSkip)
{
    test::log_capture log;
    // The first matching entry decides, so the exempt *.arj entry must stand before the general
    // one. The number is the size from which an entry applies, with 0 for any size and -1 for
    // never; the last field chooses M_GOT (true) or M_SKIP (false).
    cfg.skip = {{"*.arj", addr_all, -1, true},   // exempt, before the general entry
                {"*.zip", addr_all, 0, true},
                {"*.rar", addr_all, 0, false},
                {"*.arj", addr_all, 0, true},
                {"*.big", addr_all, 1000, false},
                {"*.nsc", addr_unsecure, 0, false}};
    ASSERT_EQ(offer("a.zip", 5), 1);
    EXPECT_EQ(take_messages(), (msgs{{M_GOT, "a.zip 5 1700000000"}}));
    ASSERT_EQ(offer("b.rar", 5), 1);
    EXPECT_EQ(take_messages(), (msgs{{M_SKIP, "b.rar 5 1700000000"}}));
    // Taken for three different reasons: exempted by the earlier entry, 5 bytes against a limit of
    // 1000, and an entry for unsecure sessions while this one is secure.
    for (const char* taken : {"c.arj", "small.big", "d.nsc"}) {
        SCOPED_TRACE(taken);
        ASSERT_EQ(offer(taken, 5), 1);
        EXPECT_TRUE(take_messages().empty());
        EXPECT_TRUE(s.in.file);
        interrupt_receive(s, cfg);
    }
    // Exactly 1000 bytes is already skipped: the limit itself is included.
    ASSERT_EQ(offer("large.big", 1000), 1);
    EXPECT_EQ(take_messages(), (msgs{{M_SKIP, "large.big 1000 1700000000"}}));
    EXPECT_NE(log.text().find("skipping a.zip (destructive, 5 byte(s), mask *.zip)"), std::string::npos);
    EXPECT_NE(log.text().find("skipping b.rar (non-destructive, 5 byte(s), mask *.rar)"), std::string::npos);
}

TEST_F(ReceiverTest, FileAlreadyThereIsConfirmedWithoutData)
{
    std::string path = tree.write("in/file.zip", "0123456789");
    test::set_mtime(path, T + 1);  // same even second
    // Name, size and time agree with the file in the inbound, so M_GOT goes out at once and no
    // transfer is opened.
    ASSERT_EQ(offer("file.zip", 10), 1);
    EXPECT_EQ(take_messages(), (msgs{{M_GOT, "file.zip 10 1700000000"}}));
    EXPECT_FALSE(s.in.file);
    // Two seconds on, it counts as a different file, and the same offer is received as a new one.
    test::set_mtime(path, T + 2);
    ASSERT_EQ(offer("file.zip", 10), 1);
    EXPECT_TRUE(take_messages().empty());
    EXPECT_TRUE(s.in.file);
}

TEST_F(ReceiverTest, OffsetRequestIsAnsweredWithGet)
{
    test::log_capture log;
    // An offset of -1 asks where to start. Nothing is held, so the answer is a GET from 0, and the
    // peer is noted as being in NR mode.
    ASSERT_EQ(offer("a.zip", 10, T, "-1"), 1);
    EXPECT_EQ(take_messages(), (msgs{{M_GET, "a.zip 10 1700000000 0"}}));
    EXPECT_TRUE(s.nr_flags & nr_peer_offered);
    ASSERT_EQ(offer("b.zip", 10, T, "-1"), 1);
    EXPECT_EQ(s.pending_get_count, 2);
    // Two GETs are open by now; this offer settles the one for a.zip and leaves the one for b.zip.
    ASSERT_EQ(offer("a.zip", 10, T, "0"), 1);  // in NR mode even offset 0 answers a GET
    EXPECT_EQ(s.pending_get_count, 1);
    std::string text = log.text();
    size_t first = text.find("remote is in NR mode");
    EXPECT_NE(first, std::string::npos);
    // The second offer with -1 must not log the mode again.
    EXPECT_EQ(text.find("remote is in NR mode", first + 1), std::string::npos);
}

TEST_F(ReceiverTest, BadNumbersAreHandledWithoutHarm)
{
    test::log_capture log;
    // A size that does not fit: left with the sender.
    ASSERT_EQ(peer_says(M_FILE, "a.zip 18446744073709551616 1700000000 0"), 1);
    // The size is 2^64, one more than 64 bits hold. The answer repeats the peer's own digits,
    // since no parsed number could stand for them.
    EXPECT_EQ(take_messages(), (msgs{{M_SKIP, "a.zip 18446744073709551616 1700000000"}}));
    // Digits followed by letters are refused as a whole, not read as 12.
    ASSERT_EQ(peer_says(M_FILE, "b.zip 12abc 1700000000 0"), 1);
    EXPECT_EQ(take_messages().at(0).type, M_SKIP);
    // A time out of range is logged; the file is still taken.
    ASSERT_EQ(peer_says(M_FILE, "c.zip 3 99999999999 0"), 1);
    EXPECT_TRUE(s.in.file);
    // No data came for c.zip, so its pair goes too and the next offer finds no file open.
    interrupt_receive(s, cfg);
    // Offsets that are no number, or beyond what this side holds, get a GET for it.
    ASSERT_EQ(peer_says(M_FILE, "d.zip 10 1700000000 xyz"), 1);
    EXPECT_EQ(take_messages(), (msgs{{M_GET, "d.zip 10 1700000000 0"}}));
    ASSERT_EQ(peer_says(M_FILE, "d.zip 10 1700000000 5000"), 1);
    EXPECT_EQ(take_messages(), (msgs{{M_GET, "d.zip 10 1700000000 0"}}));
    // Both offers of d.zip were answered with a GET, and each one counts.
    EXPECT_EQ(s.pending_get_count, 2);
    // Too few words end the session.
    EXPECT_EQ(peer_says(M_FILE, "e.zip 10"), 0);
    std::string text = log.text();
    EXPECT_NE(text.find("File time parsing error: Out of range! (M_FILE \"c.zip 3 99999999999 0\")"),
              std::string::npos);
    // No temporary inbound is set here, so partial pairs lie in the inbound itself and the
    // directory need not be empty.
    EXPECT_TRUE(files_in(cfg.inbound).size() <= 4u);  // only partial pairs, no received file
    EXPECT_TRUE(test::with_extension(cfg.inbound, ".zip").empty());
}

TEST_F(ReceiverTest, NegativeTimeRoundTripsSignExtended)
{
    // 2^64 - 1 is -1 as a signed 64-bit number, which fits the 32-bit time. The answer must widen
    // it back to the same digits, or the sender could not match it to its file.
    ASSERT_EQ(peer_says(M_FILE, "old.txt 1 18446744073709551615 0"), 1);
    EXPECT_EQ(s.in.time, -1);
    ASSERT_EQ(data("x"), 1);
    EXPECT_EQ(take_messages(), (msgs{{M_GOT, "old.txt 1 18446744073709551615"}}));
}

TEST_F(ReceiverTest, MoreBytesThanAnnouncedEndTheSession)
{
    test::log_capture log;
    ASSERT_EQ(offer("a.zip", 3), 1);
    // Kept now, so that the data file can still be checked after the failed frame.
    const std::string partial = s.in.path;
    // Three bytes are announced and four arrive. The length is checked before writing, so even the
    // three that would fit are not stored.
    EXPECT_EQ(data("abcd"), 0);
    EXPECT_NE(log.text().find("rcvd 1 extra bytes!"), std::string::npos);
    EXPECT_EQ(take_messages(), (msgs{{M_ERR, "More data than announced for a.zip"}}));
    // Not a byte of the frame was written.
    EXPECT_EQ(test::read_file(partial), "");
    EXPECT_FALSE(file_exists(cfg.inbound + "/a.zip"));
    // The next offer of the file starts it again from the start.
    session_deinit(s, cfg);
    // Closing the session must not turn the broken transfer into a received file.
    EXPECT_FALSE(file_exists(cfg.inbound + "/a.zip"));
}

TEST_F(ReceiverTest, EmptyFrameCompletesAnEmptyFile)
{
    // Even at size 0 an offer only opens the file; M_GOT waits for the data frame, which is empty
    // here.
    ASSERT_EQ(offer("empty.txt", 0), 1);
    EXPECT_TRUE(take_messages().empty());
    ASSERT_EQ(data(""), 1);
    EXPECT_EQ(take_messages(), (msgs{{M_GOT, "empty.txt 0 1700000000"}}));
    EXPECT_EQ(test::read_file(cfg.inbound + "/empty.txt"), "");
}

TEST_F(ReceiverTest, GzAndBz2TogetherEndTheSession)
{
    // Either method alone could be valid, but the data cannot be in both, so the session ends with
    // M_ERR.
    EXPECT_EQ(offer("a.zip", 10, T, "0", "GZ BZ2"), 0);
    EXPECT_EQ(take_messages(), (msgs{{M_ERR, "Can't handle GZ and BZ2 at the same time for a.zip"}}));
}

TEST_F(ReceiverTest, UnknownExtrasAreIgnoredUnofferedCompressionIsSkipped)
{
    test::log_capture log;
    // A word that is not known is logged and passed over; the file is received as if it were not
    // there.
    ASSERT_EQ(offer("a.zip", 10, T, "0", "FOO"), 1);
    EXPECT_TRUE(s.in.file);
    EXPECT_NE(log.text().find("Unknown option FOO for a.zip ignored"), std::string::npos);
    interrupt_receive(s, cfg);
    // This side now offers no compression. A GZ offer is then refused with M_SKIP, which costs the
    // file but not the session.
    s.own_extras = method_none;
    ASSERT_EQ(offer("b.zip", 10, T, "0", "GZ"), 1);
    EXPECT_EQ(take_messages(), (msgs{{M_SKIP, "b.zip 10 1700000000"}}));
    EXPECT_FALSE(s.in.file);
}

TEST_F(ReceiverTest, EobInsideAFileFromAPeerNotInNrModeRemovesThePartial)
{
    test::log_capture log;
    ASSERT_EQ(offer("a.zip", 10), 1);
    ASSERT_EQ(data("abc"), 1);
    std::string dt = s.in.path;
    // The batch ends with 3 of 10 bytes here and no NR mode, so both halves of the pair are
    // removed. The session itself goes on.
    ASSERT_EQ(peer_says(M_EOB, ""), 1);
    EXPECT_TRUE(s.peer_eob_received);
    EXPECT_FALSE(s.in.file);
    EXPECT_FALSE(file_exists(dt));
    EXPECT_FALSE(file_exists(partial_sibling(dt, ".hr")));
    EXPECT_NE(log.text().find("Remove partially received a.zip (3 of 10 bytes) due to remote bug"),
              std::string::npos);
    EXPECT_NE(log.text().find("Turn on the NR mode for node 2:5020/9@fidonet in config"),
              std::string::npos);
}

TEST_F(ReceiverTest, EobInsideAFileInNrModeKeepsThePartial)
{
    // Sets by hand what an offer with offset -1 would set. It is the one difference from the test
    // above that keeps the 3 bytes.
    s.nr_flags |= nr_peer_offered;
    ASSERT_EQ(offer("a.zip", 10), 1);
    ASSERT_EQ(data("abc"), 1);
    std::string dt = s.in.path;
    s.remote_freq_count = 3;
    // The end of the batch also clears the count of remote requests, set to 3 just before.
    ASSERT_EQ(peer_says(M_EOB, ""), 1);
    EXPECT_EQ(test::read_file(dt), "abc");
    EXPECT_EQ(s.remote_freq_count, 0);
}

TEST_F(ReceiverTest, NdModeConfirmsAtOnceAndPlacesTheFileLater)
{
    // In ND mode a whole file is confirmed while still in its pair, and pending_received remembers
    // it until the next offer or M_EOB moves it to the inbound.
    s.nd_flags = nd_wanted;
    ASSERT_EQ(offer("a.zip", 3), 1);
    ASSERT_EQ(data("abc"), 1);
    EXPECT_EQ(take_messages(), (msgs{{M_GOT, "a.zip 3 1700000000"}}));
    EXPECT_FALSE(file_exists(cfg.inbound + "/a.zip"));
    EXPECT_EQ(s.pending_received.net_name, "a.zip");
    // The next offer places it.
    ASSERT_EQ(offer("b.zip", 2), 1);
    EXPECT_EQ(test::read_file(cfg.inbound + "/a.zip"), "abc");
    // b.zip is whole now but takes its turn as the pending file, so it is not in the inbound yet.
    ASSERT_EQ(data("bc"), 1);
    EXPECT_FALSE(file_exists(cfg.inbound + "/b.zip"));
    ASSERT_EQ(peer_says(M_EOB, ""), 1);  // and so does the end of the batch
    EXPECT_EQ(test::read_file(cfg.inbound + "/b.zip"), "bc");
    EXPECT_TRUE(s.pending_received.net_name.empty());
}

TEST_F(ReceiverTest, NdPendingFileThatCannotBePlacedIsALocalError)
{
    s.nd_flags = nd_wanted;
    ASSERT_EQ(offer("z", 3), 1);
    ASSERT_EQ(data("abc"), 1);
    // Drops the M_GOT already queued, so that the last check sees the error alone.
    take_messages();
    // The name is taken after the file was confirmed but before it is placed. The failure shows
    // only at M_EOB, which then ends the session with M_ERR.
    tree.write("in/z", "old");
    EXPECT_EQ(peer_says(M_EOB, ""), 0);
    EXPECT_EQ(take_messages(), (msgs{{M_ERR, "Local error saving file"}}));
}

TEST_F(ReceiverTest, DisconnectInsideAFileKeepsThePartialForAResume)
{
    ASSERT_EQ(offer("a.zip", 10), 1);
    ASSERT_EQ(data("abcd"), 1);
    std::string dt = s.in.path;
    // The connection ends without an M_EOB. The 4 bytes stay although NR mode is off, unlike after
    // an M_EOB inside a file.
    session_deinit(s, cfg);
    EXPECT_EQ(test::read_file(dt), "abcd");
}

// A whole session over the socket pair: the peer offers two files and ends its batch;
// this side confirms both and they are in the inbound.
TEST_F(ReceiverTest, SessionReceivesFilesFromThePeer)
{
    using test::message_frame;
    // A data frame is a two-byte length, high byte first, then the bytes. The top bit marks a
    // command, which leaves 15 bits for the length: 30000 is 0x7530 and goes out as 0x75 0x30.
    auto data_frame = [](const std::string& bytes) {
        std::string f;
        f += static_cast<char>(bytes.size() >> 8);
        f += static_cast<char>(bytes.size() & 0xFF);
        return f + bytes;
    };
    std::string big(40000, 'x');
    // A repeating alphabet instead of one letter: the second frame starts at 30000 % 26 = 22, a
    // 'w', so swapped or lost parts would show.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    std::string stream = message_frame(M_FILE, "one.txt 5 1700000000 0") + data_frame("hello") +
                         message_frame(M_FILE, "two.bin 40000 1700000000 0") +
                         data_frame(big.substr(0, 30000)) + data_frame(big.substr(30000)) +
                         message_frame(M_EOB, "");
    std::string got;
    // The peer needs its own thread, since session_loop holds this one until the session is over.
    std::thread peer([&] {
        test::write_all(pair.b, stream);
        // A missing answer ends the read after five seconds; otherwise join() could wait forever.
        timeval tv{5, 0};
        ::setsockopt(pair.b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string expect = message_frame(M_GOT, "one.txt 5 1700000000") +
                             message_frame(M_GOT, "two.bin 40000 1700000000") + message_frame(M_EOB, "");
        got = test::read_exact(pair.b, expect.size());
        // The second batch is empty: both sides end it.
        test::write_all(pair.b, message_frame(M_EOB, ""));
        // An M_EOB without text is three bytes: two of header and the command byte.
        got += test::read_exact(pair.b, 3);
    });
    cfg.timeout = 5;
    session_loop(s, cfg);
    // The thread writes got, so it must have finished before the checks below read it.
    peer.join();
    EXPECT_FALSE(s.io_error);
    EXPECT_NE(got.find(message_frame(M_GOT, "one.txt 5 1700000000")), std::string::npos);
    EXPECT_NE(got.find(message_frame(M_GOT, "two.bin 40000 1700000000")), std::string::npos);
    EXPECT_EQ(test::read_file(cfg.inbound + "/one.txt"), "hello");
    EXPECT_EQ(test::read_file(cfg.inbound + "/two.bin"), big);
    EXPECT_EQ(s.files_received, 2);
    // 5 bytes of one.txt and 40000 of two.bin.
    EXPECT_EQ(s.bytes_received, 40005u);
}

}  // namespace
}  // namespace vornd
