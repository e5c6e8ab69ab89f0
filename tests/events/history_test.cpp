// SPDX-License-Identifier: GPL-2.0-or-later
// History records: the bytes of each field against hand-computed records, what a
// session puts in them, the files they are appended to, and the reader that prints
// them back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "events/event_fixture.h"
#include "events/history.h"
#include "events/history_record.h"
#include "events/history_report.h"
#include "protocol/session_summary.h"
#include "support/temp_tree.h"

namespace vornd {
namespace {

using bytes = std::vector<unsigned char>;

using test::address;

// The record is 28 bytes: four 16-bit address fields, the start at offset 8, the duration at 12,
// bytes received at 16 and sent at 20, one byte for each file count at 24 and 25, then the flags.
// Net 5020 is 0x139c, so its bytes are 9c 13.
TEST(HistoryRecord, BinlogFieldsLittleEndianAtTheirOffsets)
{
    binlog_record r;
    r.zone = 2; r.net = 5020; r.node = 1; r.point = 0x0102;
    r.start = 0x11223344; r.duration = 0x00000e10;
    r.bytes_received = 0xa1b2c3d4; r.bytes_sent = 7;
    r.files_received = 0xfe; r.files_sent = 3;
    r.flags = 1;
    binlog_bytes got = encode_binlog(r);
    bytes want = {0x02, 0x00, 0x9c, 0x13, 0x01, 0x00, 0x02, 0x01,
                  0x44, 0x33, 0x22, 0x11, 0x10, 0x0e, 0x00, 0x00,
                  0xd4, 0xc3, 0xb2, 0xa1, 0x07, 0x00, 0x00, 0x00,
                  0xfe, 0x03, 0x01, 0x00};
    EXPECT_EQ(bytes(got.begin(), got.end()), want);
    // No field above is zero, so one that decoding dropped or misplaced would change the bytes
    // when the result is encoded again.
    binlog_record back = decode_binlog(got.data());
    EXPECT_EQ(encode_binlog(back), got);
}

// The 116 bytes hold the address at 0, the domain at 8, start and end at 24 and 28, the system
// name at 32, the location at 64 and the byte counters at 104 and 108.
TEST(HistoryRecord, SessionHistoryTextsCutAndZeroPadded)
{
    session_history_record r;
    r.zone = 2; r.net = 5020; r.node = 9999; r.point = 0;
    r.domain = "averyverylongdomainname";  // 23 characters: 15 are kept
    r.start = 1000; r.end = 0x01020304;
    r.system_name = std::string(40, 'S');
    r.location = "Moscow";
    r.bytes_received = 0x10; r.bytes_sent = 0x20;
    session_history_bytes got = encode_session_history(r);

    // Starting from zeros makes the comparison cover the padding after each text and the last four
    // bytes too, so stray memory in a record would fail the test.
    bytes want(116, 0);
    bytes head = {0x02, 0x00, 0x9c, 0x13, 0x0f, 0x27, 0x00, 0x00};
    std::copy(head.begin(), head.end(), want.begin());
    std::string domain15 = "averyverylongdo";
    std::copy(domain15.begin(), domain15.end(), want.begin() + 8);
    bytes times = {0xe8, 0x03, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01};
    std::copy(times.begin(), times.end(), want.begin() + 24);
    // The name's field runs from 32 to 63. Of the 40 characters 31 are kept, and byte 63 stays
    // zero to end the text, which is why decoding gives back 31.
    std::fill(want.begin() + 32, want.begin() + 32 + 31, 'S');
    std::string loc = "Moscow";
    std::copy(loc.begin(), loc.end(), want.begin() + 64);
    want[104] = 0x10;
    want[108] = 0x20;
    EXPECT_EQ(bytes(got.begin(), got.end()), want);

    session_history_record back = decode_session_history(got.data());
    EXPECT_EQ(back.domain, domain15);
    EXPECT_EQ(back.system_name, std::string(31, 'S'));
    EXPECT_EQ(back.location, "Moscow");
    EXPECT_EQ(back.end, 0x01020304u);
}

// A failed session has flags 3 in either direction. A good one has 1 when outgoing, 2 when
// answered with a remote address, and 0 when answered without any.
TEST(HistoryOfSession, FlagsByDirectionAndOutcome)
{
    const ftn_address called = address(2, 5020, 1, 0);
    struct row {
        bool outgoing, has_remote, failed;
        uint16_t flags;
    } rows[] = {
        {true, true, true, 3},  {true, true, false, 1},  {false, true, false, 2},
        {false, true, true, 3}, {false, false, false, 0}, {false, false, true, 3},
    };
    for (const row& r : rows) {
        session_summary s;
        s.session_start = 1000;
        if (r.outgoing) { s.outgoing = true; s.called_address = called; }
        // Node 7 point 3 differs from the called node 1 in both fields, so the address in the
        // record tells which of the two it was taken from.
        if (r.has_remote) s.presented.push_back(address(2, 5020, 7, 3));
        binlog_record rec = make_binlog_record(r.failed, s, 1100, 0L);
        EXPECT_EQ(rec.flags, r.flags) << r.outgoing << r.has_remote << r.failed;
        EXPECT_EQ(rec.duration, 100u);
        if (r.outgoing) EXPECT_EQ(rec.node, 1);  // the called node, not the presented one
        else if (r.has_remote) EXPECT_EQ(rec.point, 3);
        else EXPECT_EQ(rec.zone + rec.net + rec.node + rec.point, 0);
    }
}

// The zone offset is cut to whole minutes before it is added: 90 seconds shift the start by 60.
// The start itself is not rounded, since 1'000'000'000 is no multiple of 60 and comes back plus
// exactly 10'800.
TEST(HistoryOfSession, LocalTimesInWholeMinutes)
{
    session_summary s;
    s.session_start = 1'000'000'000;
    s.presented.push_back(address(2, 5020, 7, 0));
    EXPECT_EQ(make_binlog_record(false, s, 1'000'000'060, 3 * 3600L).start, 1'000'010'800u);
    EXPECT_EQ(make_binlog_record(false, s, 1'000'000'060, 90L).start, 1'000'000'060u);
    // The session history keeps an end time instead of a duration, so the offset must go into
    // both: 1'000'000'500 + 10'800 = 1'000'011'300.
    session_history_record h = make_session_history_record(s, 1'000'000'500, 3 * 3600L);
    EXPECT_EQ(h.start, 1'000'010'800u);
    EXPECT_EQ(h.end, 1'000'011'300u);
}

// Byte totals are reduced modulo 2^32 and file counts modulo 256, without clamping: 300 files
// become 300 - 256 = 44, while exactly 2^32 bytes or 256 files become 0. A zero in a record
// therefore does not prove that nothing was transferred.
TEST(HistoryOfSession, CountersKeepTheirLowBits)
{
    session_summary s;
    s.presented.push_back(address(2, 5020, 7, 0));
    s.bytes_received = (uint64_t(5) << 32) + 12;
    s.bytes_sent = (uint64_t(1) << 32);
    s.files_received = 300;
    s.files_sent = 256;
    binlog_record b = make_binlog_record(false, s, 0, 0L);
    EXPECT_EQ(b.bytes_received, 12u);
    EXPECT_EQ(b.bytes_sent, 0u);
    EXPECT_EQ(b.files_received, 44);
    EXPECT_EQ(b.files_sent, 0);
}

class HistoryFiles : public testing::Test {
protected:
    test::temp_tree tree;
};

TEST_F(HistoryFiles, RecordsAppendedToTheFileOfTheDirection)
{
    session_summary in;
    in.presented.push_back(address(2, 5020, 7, 0));
    in.remote_sysname = "Far Station";
    session_summary out;
    out.outgoing = true;
    out.called_address = address(2, 5020, 1, 0);
    out.presented.push_back(address(2, 5020, 1, 0));

    std::string bin = tree.path("binlog"), fin = tree.path("fdinhist"), fout = tree.path("fdouthist");
    // The answered session is written twice with the outgoing one between, so the sizes show both
    // appending and sorting: three binlog records, two in the answered file, one in the called
    // file.
    for (session_summary* s : {&in, &out, &in}) {
        write_binlog(false, *s, bin, 0L);
        write_fd_history(*s, fin, fout, 0L);
    }
    EXPECT_EQ(test::read_file(bin).size(), 3 * binlog_record_size);
    EXPECT_EQ(test::read_file(fin).size(), 2 * session_history_record_size);
    EXPECT_EQ(test::read_file(fout).size(), session_history_record_size);
    EXPECT_NE(test::read_file(fin).find("Far Station"), std::string::npos);
}

// Sessions end at once and append their records side by side: every record lands
// whole, once.
TEST_F(HistoryFiles, RecordsOfConcurrentSessionsLandWhole)
{
    constexpr int threads = 8, records = 200;
    const std::string bin = tree.path("binlog");
    std::vector<std::thread> pool;
    // The thread number is captured by value because the loop changes it while the threads run.
    // The path is shared by reference and outlives them, as they are joined below.
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            session_summary in;
            // Each thread writes under a node of its own, 100 to 107, so the records can be
            // counted per writer afterwards.
            in.presented.push_back(address(2, 5020, 100 + t, 0));
            for (int i = 0; i < records; ++i) write_binlog(false, in, bin, 0L);
        });
    for (auto& th : pool) th.join();
    history_file got;
    std::string error;
    ASSERT_TRUE(read_history_file(bin, history_kind::binlog, got, error)) << error;
    // Interleaved partial writes could still add up to a whole number of records, so this check is
    // not enough. They would shift fields and give other addresses or counts, which the map
    // catches: eight addresses with 200 records each.
    EXPECT_EQ(got.torn_bytes, 0u);
    std::map<std::string, int> per_node;
    for (const history_entry& e : got.entries) ++per_node[e.address];
    ASSERT_EQ(per_node.size(), static_cast<std::size_t>(threads));
    for (const auto& [node_address, count] : per_node) EXPECT_EQ(count, records) << node_address;
}

TEST_F(HistoryFiles, NoSessionHistoryWithoutRemoteAddressNorWithEmptyPath)
{
    session_summary none;
    write_fd_history(none, tree.path("fdinhist"), tree.path("fdouthist"), 0L);
    session_summary in;
    in.presented.push_back(address(2, 5020, 7, 0));
    // An empty path turns off that one file. The record of the answered session must not end up in
    // the called file instead.
    write_fd_history(in, "", tree.path("fdouthist"), 0L);
    write_binlog(false, in, "", 0L);
    EXPECT_FALSE(tree.exists("fdinhist"));
    EXPECT_FALSE(tree.exists("fdouthist"));
}

// The directory does not exist, so opening fails. Both calls still return, and each leaves a log
// line with the path, which is the trace of the lost record.
TEST_F(HistoryFiles, UnopenableFilesAreLoggedAndTheRecordLost)
{
    session_summary in;
    in.presented.push_back(address(2, 5020, 7, 0));
    std::string missing = tree.path("no/such/dir/binlog");
    test::log_capture log;
    write_binlog(false, in, missing, 0L);
    write_fd_history(in, missing, "", 0L);
    std::string text = log.text();
    EXPECT_NE(text.find("unable to open binary log file `" + missing + "'"), std::string::npos) << text;
    EXPECT_NE(text.find("failed to write to " + missing), std::string::npos) << text;
}

std::string printed(void (*print)(std::FILE*, const std::vector<history_entry>&),
                    const std::vector<history_entry>& entries)
{
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    print(f, entries);
    // Closing flushes the stream and brings the buffer pointer and length up to date, so they are
    // read after it. The buffer then belongs to the caller, who frees it once it is copied.
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// The input is 28 + 11 = 39 bytes. The reader yields the one whole record and reports the
// remaining 11 bytes as torn instead of filling up a second entry.
TEST(HistoryReader, TornLastRecordSkippedNotMisread)
{
    binlog_record r;
    r.zone = 2; r.net = 5020; r.node = 1; r.flags = 1; r.bytes_sent = 500;
    binlog_bytes one = encode_binlog(r);
    bytes file(one.begin(), one.end());
    file.insert(file.end(), one.begin(), one.begin() + 11);  // cut mid-record
    history_file got = parse_history_bytes(file.data(), file.size(), history_kind::binlog);
    ASSERT_EQ(got.entries.size(), 1u);
    EXPECT_EQ(got.torn_bytes, 11u);
    EXPECT_EQ(got.entries[0].address, "2:5020/1");
    EXPECT_EQ(got.entries[0].direction, 'o');
    EXPECT_EQ(got.entries[0].outcome, history_outcome::ok);
}

// Letter case does not matter, and a name that matches none of the known files gives no kind
// rather than a default.
TEST(HistoryReader, KindFromName)
{
    EXPECT_EQ(history_kind_from_name("/var/log/ftn/binlog"), history_kind::binlog);
    EXPECT_EQ(history_kind_from_name("/var/log/ftn/fdouthist"), history_kind::called);
    EXPECT_EQ(history_kind_from_name("/var/log/ftn/FDINHIST"), history_kind::answered);
    EXPECT_EQ(history_kind_from_name("/var/log/ftn/sessions"), std::nullopt);
}

// The domain and system name come from the remote side. CSV output turns control characters into
// question marks and doubles quotes inside a quoted field, while JSON keeps them as escapes.
TEST(HistoryReader, PeerTextsCannotAddLinesOrFields)
{
    session_history_record r;
    r.zone = 2; r.net = 5020; r.node = 7;
    r.domain = "x\nevil";
    r.system_name = "a,\"b\"\r\n";
    session_history_bytes b = encode_session_history(r);
    history_file f = parse_history_bytes(b.data(), b.size(), history_kind::answered);
    std::string csv = printed(print_history_csv, f.entries);
    // One record makes two lines of CSV in all, so neither the break in the domain nor the one in
    // the system name came through.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2) << csv;
    EXPECT_NE(csv.find("2:5020/7@x?evil"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\"a,\"\"b\"\"??\""), std::string::npos) << csv;
    std::string json = printed(print_history_json, f.entries);
    EXPECT_NE(json.find("\"a,\\\"b\\\"\\u000d\\u000a\""), std::string::npos) << json;
    std::string lines = printed(print_history_lines, f.entries);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
}

TEST(HistoryReader, SummaryCountsFailuresAndLastGoodContact)
{
    auto rec = [](uint32_t start, uint16_t flags, uint32_t in, uint32_t out) {
        binlog_record r;
        r.zone = 2; r.net = 5020; r.node = 1;
        r.start = start; r.flags = flags; r.bytes_received = in; r.bytes_sent = out;
        return encode_binlog(r);
    };
    bytes file;
    // The middle session has flags 3, a failure, yet its bytes count in the totals: 10 + 1 + 100 =
    // 111 received and 20 + 2 + 200 = 222 sent.
    for (const auto& b : {rec(86400, 1, 10, 20), rec(2 * 86400, 3, 1, 2), rec(3 * 86400 + 61, 1, 100, 200)})
        std::copy(b.begin(), b.end(), std::back_inserter(file));
    history_file f = parse_history_bytes(file.data(), file.size(), history_kind::binlog);
    std::string s = printed(print_history_summary, f.entries);
    EXPECT_NE(s.find("2:5020/1"), std::string::npos) << s;
    EXPECT_NE(s.find(" 3 "), std::string::npos) << s;
    EXPECT_NE(s.find(" 1 "), std::string::npos) << s;
    EXPECT_NE(s.find("111"), std::string::npos) << s;
    EXPECT_NE(s.find("222"), std::string::npos) << s;
    // The last good session started at 3 * 86400 + 61, three days and 61 seconds after the epoch.
    // The stored time is already local, so printing must not shift it again.
    EXPECT_NE(s.find("1970-01-04 00:01:01"), std::string::npos) << s;
}

}  // namespace
}  // namespace vornd
