// SPDX-License-Identifier: GPL-2.0-or-later
#include "inbound/partial.h"

#include <gtest/gtest.h>

#include <cinttypes>

#include "support/log_capture.h"
#include "runtime/free_space.h"
#include "protocol/receive_fixture.h"
#include "protocol/receiver.h"

namespace vornd {
namespace {

using test::files_in;
using test::queued;
using test::with_extension;

// Takes a session through offers, data frames and interruptions and checks what becomes of partial
// pairs: a ".hr" header line with name, size, time and address, beside a ".dt" with the bytes so
// far. Most tests go through offer() and data(), so the pair search runs as in a session; others
// fill s.in or a transfer_file by hand and call the partial functions directly. Results are read
// from three places: the pairs on disk, the messages queued since the last take_messages(), and
// the log.
class PartialTest : public test::receive_test {};

// Spelled with the domain, as header lines carry them. The first is the accepted address, the
// second the one the fixture marks busy.
const std::string own = "2:5020/9@fidonet";
const std::string busy = "2:5020/8@fidonet";

TEST_F(PartialTest, NewFileGetsAFreshPairThatBecomesTheInboundFile)
{
    // With a temporary inbound set, the pair and the finished file lie in different directories,
    // so completion has to move the file across.
    cfg.temp_inbound = tree.path("tmp");
    ASSERT_EQ(offer("file.zip", 10), 1);
    EXPECT_TRUE(take_messages().empty());  // data simply follows
    auto headers = with_extension(partial_dir(), ".hr");
    ASSERT_EQ(headers.size(), 1u);
    // Eight characters and ".hr" make 11; the first character that is no hex digit must be the dot
    // at index 8.
    EXPECT_EQ(headers[0].size(), 11u);
    EXPECT_EQ(headers[0].find_first_not_of("0123456789abcdef"), 8u);
    EXPECT_EQ(test::read_file(partial_dir() + "/" + headers[0]),
              header("file.zip", 10, T, own));
    EXPECT_EQ(s.in.path, partial_dir() + "/" + headers[0].substr(0, 8) + ".dt");

    ASSERT_EQ(data("01234"), 1);
    // Read through a second handle while s.in.file is still open, so bytes left in a stdio buffer
    // would be missing here.
    EXPECT_EQ(test::read_file(s.in.path), "01234");  // flushed as it arrives
    ASSERT_EQ(data("56789"), 1);
    EXPECT_EQ(take_messages(), (std::vector<queued>{{M_GOT, "file.zip 10 1700000000"}}));
    // Completion takes both halves: the data file became the inbound file and its header is
    // removed.
    EXPECT_TRUE(files_in(partial_dir()).empty());
    EXPECT_EQ(test::read_file(cfg.inbound + "/file.zip"), "0123456789");
    file_info info;
    ASSERT_EQ(file_status(cfg.inbound + "/file.zip", info), 0);
    // The finished file carries the time from the offer, not the time of arrival.
    EXPECT_EQ(info.mtime, T);
    EXPECT_EQ(s.files_received, 1);
    EXPECT_EQ(s.bytes_received, 10u);
}

TEST_F(PartialTest, EarlierPartialIsResumedThroughGet)
{
    test::log_capture log;
    write_partial("0badcafe", header("file.zip", 1000, T, own), std::string(400, 'a'));
    ASSERT_EQ(offer("file.zip", 1000), 1);
    // The offset asked for is the length of the ".dt", 400. No file is opened yet: the peer must
    // first repeat its offer from there.
    EXPECT_EQ(take_messages(), (std::vector<queued>{{M_GET, "file.zip 1000 1700000000 400"}}));
    EXPECT_EQ(s.pending_get_count, 1);
    EXPECT_FALSE(s.in.file);

    // An offer at exactly the 400 bytes held answers the GET, so the count drops to 0 and the file
    // opens for appending; 600 more bytes make the 1000.
    ASSERT_EQ(offer("file.zip", 1000, T, "400"), 1);
    EXPECT_TRUE(take_messages().empty());
    EXPECT_EQ(s.pending_get_count, 0);
    ASSERT_EQ(data(std::string(600, 'b')), 1);
    EXPECT_EQ(take_messages().size(), 1u);
    EXPECT_EQ(test::read_file(cfg.inbound + "/file.zip"), std::string(400, 'a') + std::string(600, 'b'));
    std::string text = log.text();
    EXPECT_NE(text.find("have 400 byte(s) of file.zip"), std::string::npos);
    EXPECT_NE(text.find("receiving file.zip (1000 byte(s), off 400)"), std::string::npos);
}

TEST_F(PartialTest, TimesOneSecondApartStillMatch)
{
    // The header is one second later than the offer's even time T. That still counts as the same
    // file, while T + 2 in the next test does not.
    write_partial("00000001", header("file.zip", 1000, T + 1, own), std::string(400, 'a'));
    std::string dt;
    // The search is called directly, so s.in gets the fields that an offer would have filled.
    s.in.net_name = "file.zip";
    s.in.size = 1000;
    s.in.time = T;
    EXPECT_EQ(find_tmp_name(dt, &s.in, s, cfg), tmp_found);
    EXPECT_EQ(dt, partial_dir() + "/00000001.dt");
}

TEST_F(PartialTest, DuplicatesGoOnlyWithKillDup)
{
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill);
        cfg.kill_dup_partial_files = kill;
        // Same name and size but two seconds later: another version of the file, so its bytes
        // cannot be resumed and a new pair is made in either round.
        std::string hr = write_partial("00000002", header("file.zip", 1000, T + 2, own), "x");
        s.in.net_name = "file.zip";
        s.in.size = 1000;
        s.in.time = T;
        std::string dt;
        EXPECT_EQ(find_tmp_name(dt, &s.in, s, cfg), tmp_created);
        EXPECT_NE(dt, partial_dir() + "/00000002.dt");
        EXPECT_EQ(file_exists(hr), !kill);
        // The new pair carries time T itself; left behind, it would be found in the next round and
        // give tmp_found instead of tmp_created.
        remove_partial(dt);
        if (!kill) remove_partial(hr);
    }
}

TEST_F(PartialTest, PairOfABusyAkaIsLeftToItsSession)
{
    test::log_capture log;
    write_partial("00000003", header("file.zip", 1000, T, busy), std::string(10, 'a'));
    // The header matches in name, size and time, but its address is busy. The offer is put off
    // with M_SKIP instead of resuming or starting a second pair, and refuse_all turns away later
    // offers too.
    ASSERT_EQ(offer("file.zip", 1000), 1);
    EXPECT_EQ(take_messages(), (std::vector<queued>{{M_SKIP, "file.zip 1000 1700000000"}}));
    EXPECT_TRUE(s.refuse_all);
    EXPECT_NE(log.text().find("Skip partial file file.zip: aka " + busy + " busy"), std::string::npos);
    EXPECT_EQ(with_extension(partial_dir(), ".hr"), std::vector<std::string>{"00000003.hr"});
}

TEST_F(PartialTest, OldForeignPairsAgeOutUnlessComplete)
{
    // Counted in seconds: pairs set back by 1000 are past the limit of 60, those just written are
    // not.
    cfg.kill_old_partial_files = 60;
    std::time_t old = current_time() - 1000;
    struct pair_case { const char* base; std::string line; std::string bytes; bool aged; bool gone; };
    // Age alone is not enough. Three bytes of an announced 100 go when old, three of 3 are a whole
    // file and stay. A header that cannot be read gives no size to compare, so there age decides.
    std::vector<pair_case> cases = {
        {"00000010", header("other.zip", 100, T, "3:3/3@fidonet"), "abc", true, true},
        {"00000011", header("other.zip", 3, T, "3:3/3@fidonet"), "abc", true, false},  // complete
        {"00000012", header("other.zip", 100, T, "3:3/3@fidonet"), "abc", false, false}, // fresh
        {"00000013", header("other.zip", 100, T, "no-address"), "abc", true, true},
        {"00000014", "", "", true, true},                                   // empty header
        {"00000015", "garbage\n", "", true, true},
        {"00000016", "garbage\n", "", false, false},
    };
    for (auto& c : cases) {
        std::string hr = write_partial(c.base, c.line, c.bytes);
        if (c.aged) {
            // Both halves are set back, so that neither is left with a fresh time.
            test::set_mtime(hr, old);
            test::set_mtime(partial_sibling(hr, ".dt"), old);
        }
    }
    s.in.net_name = "file.zip";
    s.in.size = 10;
    s.in.time = T;
    std::string dt;
    // None of the pairs names file.zip. The old ones go as a side effect of the search for it,
    // which ends by making a new pair.
    EXPECT_EQ(find_tmp_name(dt, &s.in, s, cfg), tmp_created);
    for (auto& c : cases)
        EXPECT_EQ(file_exists(partial_dir() + "/" + c.base + ".hr"), !c.gone) << c.base;
}

TEST_F(PartialTest, NothingAgesWithoutKillOld)
{
    std::string hr = write_partial("00000020", header("other.zip", 100, T, "3:3/3@fidonet"), "abc");
    test::set_mtime(hr, 1000);
    test::set_mtime(partial_sibling(hr, ".dt"), 1000);
    // The times are from 1970, yet without a limit configured no pair is old.
    EXPECT_EQ(partial_is_old(hr, "other.zip", 100, cfg), 0);
    cfg.kill_old_partial_files = 60;
    EXPECT_EQ(partial_is_old(hr, "other.zip", 100, cfg), 1);
    // Same pair, same age: only the size passed in differs. The ".dt" holds 3 bytes, so with a
    // full size of 3 it is complete and not old.
    EXPECT_EQ(partial_is_old(hr, "other.zip", 3, cfg), 0);
}

TEST_F(PartialTest, OversizedPartialStartsAgainFromZero)
{
    test::log_capture log;
    write_partial("00000030", header("file.zip", 1000, T, own), std::string(2000, 'z'));
    ASSERT_EQ(offer("file.zip", 1000), 1);
    // The oversized data is thrown away, which leaves 0 bytes held. That equals the offer's
    // offset, so the file opens at once without a GET, in the same pair.
    EXPECT_TRUE(take_messages().empty());
    ASSERT_TRUE(s.in.file);
    EXPECT_EQ(s.in.path, partial_dir() + "/00000030.dt");
    EXPECT_EQ(test::read_file(s.in.path), "");
    EXPECT_NE(log.text().find("Partial size 2000 > 1000 (file size), delete partial"), std::string::npos);
}

TEST_F(PartialTest, TooLittleFreeSpaceRefusesThisAndEveryLaterFile)
{
    if (getfree(cfg.inbound) == getfree_unknown) GTEST_SKIP() << "free space not countable here";
    test::log_capture log;
    // A reserve of 0 still leaves the file's own size to be checked; it takes -1 to turn the check
    // off.
    cfg.minfree = 0;
    // 2^62 bytes divided by 1024 is 2^52, the 4503599627370496K expected in the log.
    ASSERT_EQ(offer("huge.zip", uint64_t(1) << 62), 1);
    EXPECT_EQ(take_messages(), (std::vector<queued>{{M_SKIP, "huge.zip 4611686018427387904 1700000000"}}));
    EXPECT_TRUE(s.refuse_all);
    // One byte is refused because refuse_all is set, whatever its own size would need.
    ASSERT_EQ(offer("small.zip", 1), 1);
    EXPECT_EQ(take_messages(), (std::vector<queued>{{M_SKIP, "small.zip 1 1700000000"}}));
    std::string text = log.text();
    EXPECT_NE(text.find("no enough free space in " + cfg.inbound + " ("), std::string::npos);
    EXPECT_NE(text.find("req-d 4503599627370496K)"), std::string::npos);
    // The pair made for the refused offer went again; the second file never got one.
    EXPECT_TRUE(with_extension(partial_dir(), ".hr").empty());
    EXPECT_TRUE(with_extension(partial_dir(), ".dt").empty());
}

TEST_F(PartialTest, ReserveIsCheckedAgainstTheFreeSpace)
{
    uint32_t free = getfree(cfg.inbound);
    // The reserve cannot be set above INT32_MAX, so a file system with about that much free could
    // not be made to look too small.
    if (free >= static_cast<uint32_t>(INT32_MAX) - 10) GTEST_SKIP() << "too much free space here";
    cfg.minfree_nonsecure = -1;  // no check at all for non-secure sessions
    cfg.minfree = INT32_MAX;     // more than this file system holds
    // The session's auth_state picks the reserve: the same size is taken under minfree_nonsecure
    // and refused under minfree.
    s.auth_state = auth_nonsecure;
    ASSERT_EQ(offer("a.txt", 5000), 1);
    EXPECT_TRUE(s.in.file);
    // Ends a.txt, so that the offer of b.txt starts with no file open.
    interrupt_receive(s, cfg);
    s.auth_state = auth_secure;
    ASSERT_EQ(offer("b.txt", 5000), 1);
    EXPECT_FALSE(s.in.file);
    EXPECT_EQ(take_messages(), (std::vector<queued>{{M_SKIP, "b.txt 5000 1700000000"}}));
}

TEST_F(PartialTest, CleanupTakesOnlyTheAcceptedAddressesPairs)
{
    write_partial("00000040", header("a.zip", 100, T, own), "abc");
    write_partial("00000041", header("b.zip", 100, T, busy), "abc");
    write_partial("00000042", header("c.zip", 100, T, "3:3/3@fidonet"), "abc");
    s.refuse_all = true;  // after a local failure nothing is removed
    // The flag is all that differs between the two calls: the first must leave the three pairs,
    // the second takes the accepted address's pair and leaves the busy and the foreign one.
    cleanup_partials(s, cfg);
    EXPECT_EQ(with_extension(partial_dir(), ".hr").size(), 3u);
    s.refuse_all = false;
    cleanup_partials(s, cfg);
    EXPECT_EQ(with_extension(partial_dir(), ".hr"), (std::vector<std::string>{"00000041.hr", "00000042.hr"}));
    EXPECT_FALSE(file_exists(partial_dir() + "/00000040.dt"));
}

TEST_F(PartialTest, HeaderThatCannotBeWrittenLeavesNothing)
{
    test::log_capture log;
    transfer_file f;
    f.net_name = "a.zip";
    std::string hr;
    // The directory does not exist. The call reports 0 and logs the path, and must not create the
    // directory to get its header written.
    EXPECT_EQ(create_tmp_name(hr, f, s.remote_addresses, tree.path("missing")), 0);
    EXPECT_NE(log.text().find(tree.path("missing") + "/"), std::string::npos);
    EXPECT_FALSE(file_exists(tree.path("missing")));
}

TEST_F(PartialTest, HeaderNamesTheAddressAndTheTimeSignExtended)
{
    transfer_file f;
    // The name is already in its escaped form and goes into the header unchanged; a bare space
    // would split it into two words.
    f.net_name = "a\\x20b.zip";
    f.size = 7;
    // Widened with its sign to 64 bits and printed unsigned, -1 becomes 2^64 - 1, or
    // 18446744073709551615.
    f.time = -1;
    std::string hr;
    // With no remote address to name, the header gets the placeholder 0:0/0.0@unknown.
    ASSERT_EQ(create_tmp_name(hr, f, {}, partial_dir()), 1);
    EXPECT_EQ(test::read_file(hr), "a\\x20b.zip 7 18446744073709551615 0:0/0.0@unknown\n");
}

TEST_F(PartialTest, InterruptedPacketIsDroppedOtherFilesKeepTheirPartial)
{
    struct interrupt_case { const char* name; std::string bytes; bool kept; };
    // Each is offered at 100 bytes, so none completes. A half packet is dropped, a half archive is
    // kept for a resume, and a pair without a byte has nothing worth keeping.
    for (const auto& c : std::vector<interrupt_case>{
             {"0000abcd.pkt", "half", false}, {"file.zip", "half", true}, {"empty.zip", "", false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(offer(c.name, 100), 1);
        if (!c.bytes.empty()) {
            ASSERT_EQ(data(c.bytes), 1);
        }
        // Taken before the interrupt, which ends the transfer that holds the path.
        std::string dt = s.in.path;
        EXPECT_EQ(interrupt_receive(s, cfg), 0);
        EXPECT_FALSE(s.in.file);
        EXPECT_EQ(file_exists(dt), c.kept);
        EXPECT_EQ(file_exists(partial_sibling(dt, ".hr")), c.kept);
    }
}

TEST_F(PartialTest, RejectWithoutAPairMakesNone)
{
    test::log_capture log;
    transfer_file f;
    f.net_name = "nothing.zip";
    f.size = 5;
    // Unlike find_tmp_name, which makes a pair when none matches, this only looks for one: it logs
    // the miss and returns 0.
    EXPECT_EQ(reject_partial(f, s, cfg), 0);
    EXPECT_NE(log.text().find("missing tmp file for nothing.zip!"), std::string::npos);
    EXPECT_TRUE(files_in(partial_dir()).empty());
}

}  // namespace
}  // namespace vornd
