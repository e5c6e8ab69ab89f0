// SPDX-License-Identifier: GPL-2.0-or-later
// The history files two real daemons leave after a session, read back byte for byte
// and through vornd-history.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "support/daemon_files.h"
#include "events/history_record.h"
#include "support/two_nodes.h"

namespace vornd::e2e {
namespace {

// Runs one real session with the history logs switched on, decodes the records it leaves on each
// side, and then reads the same files through the vornd-history program; a second test feeds that
// program a record built by hand. run_reader() joins the program's error output to its normal
// output and drops the exit status, so the tests judge by text alone. If the pipe cannot be
// opened, the text is empty and the searches in it fail.
std::string run_reader(const std::string& args)
{
    std::string command = std::string(VORND_HISTORY_BINARY) + " " + args + " 2>&1";
    std::string out;
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

class HistoryFilesE2e : public two_nodes_test {
protected:
    void SetUp() override {
        for (node* n : {&a, &b})
            n->add_extra("binlog " + n->path("binlog") + "\nfdinhist " + n->path("fdinhist") +
                         "\nfdouthist " + n->path("fdouthist") + "\ntzoff 0\n");
        a.know(b, "secret");
        b.know(a, "secret");
    }
};

TEST_F(HistoryFilesE2e, CallAndAnswerEachLeaveTheirRecords)
{
    std::string file = a.path("files/up.bin");
    spit(file, random_bytes(5000, 7));
    spit(a.path(outbound_file(2, "flo")), "^" + file + "\n");

    // This time and `after` bracket the session, and the comparisons below allow equality because
    // the clock counts whole seconds.
    time_t before = std::time(nullptr);
    ASSERT_TRUE(b.start_listening({"-s"}));
    ASSERT_TRUE(a.start({"-p", "-P", b.address()}));
    EXPECT_EQ(a.wait_exit(60s).status, 0) << a.log();
    ASSERT_TRUE(b.wait_log(done_from(a))) << b.log();
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
    time_t after = std::time(nullptr);

    std::string caller_bin = slurp(a.path("binlog"));
    // One session must leave exactly one record, and the size has to be settled before decoding,
    // which gets only a bare pointer.
    ASSERT_EQ(caller_bin.size(), binlog_record_size);
    binlog_record call = decode_binlog(reinterpret_cast<const unsigned char*>(caller_bin.data()));
    EXPECT_EQ(call.zone, 2);
    EXPECT_EQ(call.net, 5020);
    // The record names the other side: node 2 here, node 1 in b's own record.
    EXPECT_EQ(call.node, 2);
    EXPECT_EQ(call.flags, history_called);
    EXPECT_EQ(call.files_sent, 1);
    EXPECT_EQ(call.files_received, 0);
    EXPECT_EQ(call.bytes_sent, 5000u);
    EXPECT_GE(call.start, uint32_t(before));
    EXPECT_LE(call.start + call.duration, uint32_t(after));

    std::string answer_bin = slurp(b.path("binlog"));
    ASSERT_EQ(answer_bin.size(), binlog_record_size);
    binlog_record answer = decode_binlog(reinterpret_cast<const unsigned char*>(answer_bin.data()));
    EXPECT_EQ(answer.node, 1);
    EXPECT_EQ(answer.flags, history_answered);
    EXPECT_EQ(answer.bytes_received, 5000u);
    EXPECT_EQ(answer.files_received, 1);

    // a only called and b only answered, so the file for the other direction is never created.
    EXPECT_FALSE(std::filesystem::exists(a.path("fdinhist")));
    EXPECT_FALSE(std::filesystem::exists(b.path("fdouthist")));
    std::string out_hist = slurp(a.path("fdouthist"));
    ASSERT_EQ(out_hist.size(), session_history_record_size);
    session_history_record h =
        decode_session_history(reinterpret_cast<const unsigned char*>(out_hist.data()));
    EXPECT_EQ(h.node, 2);
    EXPECT_EQ(h.domain, "fidonet");
    EXPECT_EQ(h.system_name, "Node B");
    EXPECT_EQ(h.location, "Loopback");
    EXPECT_EQ(h.bytes_sent, 5000u);
    EXPECT_EQ(slurp(b.path("fdinhist")).size(), session_history_record_size);

    std::string csv = run_reader("--csv --binlog " + a.path("binlog") + " --out " + a.path("fdouthist"));
    // The comma after the address picks the line from the binlog, which has no domain; the line
    // from fdouthist carries @fidonet.
    EXPECT_NE(csv.find(",out,2:5020/2,"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",0,5000,0,1,ok,,"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",out,2:5020/2@fidonet,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("Node B,Loopback"), std::string::npos) << csv;

    std::string summary = run_reader("--summary " + b.path("binlog"));
    EXPECT_NE(summary.find("2:5020/1"), std::string::npos) << summary;
    EXPECT_NE(summary.find("5000"), std::string::npos) << summary;
}

TEST_F(HistoryFilesE2e, ReaderReportsATornRecordAndAnUnknownKind)
{
    binlog_record r;
    r.zone = 2; r.net = 5020; r.node = 9; r.flags = history_called;
    binlog_bytes one = encode_binlog(r);
    std::string file(reinterpret_cast<const char*>(one.data()), one.size());
    // One whole record is followed by the first 20 bytes of another, so the file ends inside a
    // record.
    spit(a.path("binlog"), file + file.substr(0, 20));
    std::string out = run_reader(a.path("binlog"));
    EXPECT_NE(out.find("last record cut short (20 bytes), skipped"), std::string::npos) << out;
    EXPECT_NE(out.find("2:5020/9"), std::string::npos) << out;
    // Two lines in all: the whole record and the warning.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;

    spit(a.path("sessions.dat"), file);
    // A single record was read without an option when the file was called binlog; under this name
    // it is not recognised, so the name matters here and not only the content.
    std::string unknown = run_reader(a.path("sessions.dat"));
    EXPECT_NE(unknown.find("cannot tell the kind"), std::string::npos) << unknown;
    EXPECT_NE(run_reader("--help").find("usage: vornd-history"), std::string::npos);
}

}  // namespace
}  // namespace vornd::e2e
