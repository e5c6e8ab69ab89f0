// SPDX-License-Identifier: GPL-2.0-or-later
// vornd-history on history files made here record by record: the histories of answered
// sessions and of calls read together come out as one list in time order, and a file
// read as the wrong kind is refused with the kind that fits.
#include <gtest/gtest.h>

#include <cstdio>

#include "events/history_record.h"
#include "support/daemon_fixture.h"

namespace vornd::e2e {
namespace {

std::string reader(const std::string& args, int& status)
{
    std::string out;
    status = -1;
    if (std::FILE* p = ::popen((std::string(VORND_HISTORY_BINARY) + " " + args + " 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        int rc = ::pclose(p);
        status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return out;
}

std::string history_bytes(std::initializer_list<std::pair<uint16_t, uint32_t>> node_and_start)
{
    std::string bytes;
    for (auto [node, start] : node_and_start) {
        session_history_record r;
        r.zone = 2;
        r.net = 5020;
        r.node = node;
        r.domain = "fidonet";
        r.start = start;
        r.end = start + 10;
        auto b = encode_session_history(r);
        bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    return bytes;
}

TEST(HistoryReaderProgram, AnsweredAndCalledComeAsOneListInTimeOrder)
{
    scratch_dir dir;
    const std::string in = dir.root() + "/fdinhist", out = dir.root() + "/fdouthist";
    spit(in, history_bytes({{1, 1000}, {3, 3000}}));
    spit(out, history_bytes({{2, 2000}, {4, 4000}}));
    int status = 0;
    std::string text = reader("--in " + in + " --out " + out, status);
    ASSERT_EQ(status, 0) << text;
    size_t at = 0;
    for (const char* node : {"2:5020/1@fidonet", "2:5020/2@fidonet", "2:5020/3@fidonet", "2:5020/4@fidonet"}) {
        size_t found = text.find(node, at);
        ASSERT_NE(found, std::string::npos) << node << " in order in\n" << text;
        at = found;
    }
}

TEST(HistoryReaderProgram, AFileOfTheOtherKindIsRefusedNamingTheKindThatFits)
{
    scratch_dir dir;
    const std::string hist = dir.root() + "/sessions", bin = dir.root() + "/records";
    spit(hist, history_bytes({{1, 1000}, {2, 2000}, {3, 3000}}));  // 348 bytes: 116 x 3
    binlog_record r;
    r.zone = 2;
    auto b = encode_binlog(r);
    spit(bin, std::string(reinterpret_cast<const char*>(b.data()), b.size()) + std::string(28, '\0'));

    struct { std::string args; int status; const char* says; } cases[] = {
        {"--binlog " + hist, 1, "read it with --in or --out"},
        {"--in " + bin, 1, "read it with --binlog"},
        {"--out " + bin, 1, "read it with --binlog"},
        {"--in " + hist, 0, "2:5020/3@fidonet"},
        {"--binlog " + bin, 0, "2:0/0"},
    };
    for (const auto& c : cases) {
        int status = 0;
        std::string text = reader(c.args, status);
        EXPECT_EQ(status, c.status) << c.args << "\n" << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << c.args << "\n" << text;
    }
    // A history with its last record cut short fits neither kind: its whole records are read.
    spit(hist, history_bytes({{1, 1000}, {2, 2000}}) + std::string(50, '\0'));
    int status = 0;
    std::string text = reader("--in " + hist, status);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("2:5020/2@fidonet"), std::string::npos) << text;
    EXPECT_NE(text.find("cut short"), std::string::npos) << text;
}

}  // namespace
}  // namespace vornd::e2e
