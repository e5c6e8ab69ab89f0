// SPDX-License-Identifier: GPL-2.0-or-later
// vornd-queue on real outbound trees: what it lists from the files alone, the files its
// actions write (read back by the outbound's own readers and by a running daemon), and
// its refusal to touch a node that a session or a call has.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "support/daemon_files.h"
#include "support/two_nodes.h"

namespace vornd::e2e {
namespace {

// Runs the queue tool as a child process on a real outbound tree and compares its exit status and
// merged output with the files in that tree. The fixture gives node a a configuration that knows
// b, and the tests plant flow, hold, try and flag files by hand. Apart from the last test no
// daemon runs, so whatever appears or vanishes in the outbound between two checks is the tool's
// doing. The last test closes the loop: a running daemon has to act on a file the tool wrote.
struct tool_result {
    // Stays -1 when the command could not be started or did not exit normally, so it never passes
    // for a real exit status.
    int status = -1;
    std::string out;
};

// Runs vornd-queue with `args` (a shell word list) on `n`'s configuration.
tool_result run_queue(const node& n, const std::string& args)
{
    std::string command = std::string(VORND_QUEUE_BINARY) + " -c " + n.config_path() + " " + args +
                          " 2>&1";
    tool_result r;
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        // Reading to the end of the output before pclose keeps a long listing from blocking the
        // child on a full pipe.
        size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, got);
        int status = ::pclose(p);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
}

// True when python's JSON reader takes `text` whole.
bool valid_json(const node& n, const std::string& text)
{
    // The text goes through a file, so quotes and newlines in the listing never meet the shell.
    spit(n.path("listing.json"), text);
    std::string check = "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " + n.path("listing.json");
    return std::system(check.c_str()) == 0;
}

class QueueTool : public two_nodes_test {
protected:
    void SetUp() override {
        // The tool reads the configuration from disk and may run before any daemon has started, so
        // the file is written here, after the last setting is added.
        a.know(b, "secret");
        a.add_extra("try 3\nhold 1h\n");
        a.write_config();
    }
    std::string out(const std::string& ext) const { return a.path(outbound_file(2, ext)); }
};

TEST_F(QueueTool, ListsEveryFileHoldTryAndFlagOfANode)
{
    const std::time_t now = std::time(nullptr);
    // These 100 bytes and the 5000 of big.bin make the 5100 expected below, shown in the table as
    // 5.0 KiB; the 70 bytes of sent.bin must stay out of the sum.
    spit(out("cut"), std::string(100, 'm'));
    spit(a.path("files/big.bin"), std::string(5000, 'f'));
    spit(a.path("files/sent.bin"), std::string(70, 's'));
    spit(out("hlo"), "~" + a.path("files/sent.bin") + "\n^" + a.path("files/big.bin") + "\n");
    spit(out("hld"), std::to_string(now + 7200));
    // The length is given because the record holds zero bytes, which would end a plain literal
    // early: 5 bytes of counts and text length, then the 8 of "Timeout!".
    spit(out("try"), std::string("\x02\x00\x01\x00\x08Timeout!", 13));
    // The test's own pid belongs to a live process, which is why the listing must report the flag
    // with "running":true.
    spit(out("bsy"), std::to_string(::getpid()) + "\n");
    // A point's netmail, in the node's point directory.
    spit(a.path("out/139c0002.pnt/00000007.cut"), std::string(40, 'p'));
    // Mail for an address no node line covers: shown, marked as never called.
    spit(a.path("out/139c0009.out"), std::string(30, 'u'));
    // File names carry the node number in hexadecimal, so 0100, 0004 and 0030 are nodes 256, 4 and
    // 48, created out of order on purpose.
    for (const char* name : {"out/139c0100.out", "out/139c0004.out", "out/139c0030.out"})
        spit(a.path(name), std::string(10, 'o'));

    tool_result table = run_queue(a, "");
    ASSERT_EQ(table.status, 0) << table.out;
    // The nodes in the order of their addresses, whatever the directory's order.
    size_t last = 0;
    for (const char* node : {"2:5020/2@fidonet", "2:5020/2.7@fidonet", "2:5020/4@fidonet", "2:5020/9@fidonet",
                             "2:5020/48@fidonet", "2:5020/256@fidonet"}) {
        // The leading newline ties the match to the start of a row, so an address inside another
        // column cannot satisfy it.
        const size_t at = table.out.find(std::string("\n") + node);
        ASSERT_NE(at, std::string::npos) << node << " in:\n" << table.out;
        EXPECT_GT(at, last) << node << " in:\n" << table.out;
        last = at;
    }
    std::string line = table.out.substr(table.out.find("2:5020/2@fidonet"));
    line = line.substr(0, line.find('\n'));
    // "ch" joins the flavour of the waiting mail (cut) with that of the files (hlo), and "1/2" is
    // one failed and two good tries.
    for (const char* want : {"ch", " 2 ", "5.0 KiB", "Timeout!", "1/2", "busy:" })
        EXPECT_NE(line.find(want), std::string::npos) << want << " in: " << line;
    EXPECT_NE(table.out.find("2:5020/9@fidonet (?)"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("2:5020/2.7@fidonet"), std::string::npos) << table.out;

    tool_result json = run_queue(a, "--json");
    ASSERT_EQ(json.status, 0) << json.out;
    EXPECT_TRUE(valid_json(a, json.out)) << json.out;
    for (const std::string& want : std::vector<std::string>{"\"node\":\"2:5020/2@fidonet\",\"configured\":true",
                             "\"mail_flavour\":\"c\",\"files_flavour\":\"h\",\"files\":2,\"bytes\":5100",
                             "\"hold_until\":" + std::to_string(now + 7200),
                             std::string("\"tries\":{\"failed\":1,\"good\":2,\"last\":\"Timeout!\"}"),
                             "\"kind\":\"busy\"", "\"pid\":" + std::to_string(::getpid()) + ",\"running\":true",
                             "\"kind\":\"listed\"", "\"node\":\"2:5020/9@fidonet\",\"configured\":false"})
        EXPECT_NE(json.out.find(want), std::string::npos) << want << "\n" << json.out;
    // The file already sent (its line marked "~") is not waiting.
    EXPECT_EQ(json.out.find("sent.bin"), std::string::npos) << json.out;
    // Listing changes nothing, not even a hold that has passed.
    spit(out("hld"), std::to_string(now - 10));
    ASSERT_EQ(run_queue(a, "").status, 0);
    EXPECT_TRUE(std::filesystem::exists(out("hld")));
    EXPECT_TRUE(std::filesystem::exists(out("bsy")));
}

TEST_F(QueueTool, ActionsWriteTheDaemonsFiles)
{
    // The literal is split because B, a and d are hex digits and would otherwise be taken into the
    // \x03 escape.
    spit(out("try"), std::string("\x05\x00\x02\x00\x03" "Bad", 8));
    tool_result held = run_queue(a, "--hold 2:5020/2 3600");
    ASSERT_EQ(held.status, 0) << held.out;
    const long until = std::stol(slurp(out("hld")));
    // Five seconds of slack cover the time between the tool reading the clock and this line.
    EXPECT_NEAR(until, static_cast<long>(std::time(nullptr)) + 3600, 5);
    EXPECT_TRUE(a.log_has("holding 2:5020/2@fidonet")) << a.log();

    ASSERT_EQ(run_queue(a, "--hold 2:5020/2").status, 0);
    // Without a number of seconds the hold runs to the largest signed 32-bit time.
    EXPECT_EQ(slurp(out("hld")), "2147483647");

    tool_result released = run_queue(a, "--release 2:5020/2");
    ASSERT_EQ(released.status, 0) << released.out;
    EXPECT_FALSE(std::filesystem::exists(out("hld")));
    // Release clears the try record together with the hold, so earlier failures no longer count.
    EXPECT_FALSE(std::filesystem::exists(out("try")));

    ASSERT_EQ(run_queue(a, "--poll 2:5020/2").status, 0);
    EXPECT_TRUE(std::filesystem::exists(out("dlo")));
    // A poll is an empty flow file: it gives a reason to call without naming anything to send.
    EXPECT_EQ(std::filesystem::file_size(out("dlo")), 0u);
    // The flavour letter is accepted in upper case and still yields a lower-case file name.
    ASSERT_EQ(run_queue(a, "--poll 2:5020/2 C").status, 0);
    EXPECT_TRUE(std::filesystem::exists(out("clo")));
    // The call flag the actions take is given back.
    EXPECT_FALSE(std::filesystem::exists(out("csy")));
}

TEST_F(QueueTool, ChangesNothingWhileASessionOrACallHasTheNode)
{
    // The odd hold value serves as a marker: any rewrite by a refused action would show in the
    // comparison below.
    spit(out("hld"), "1");
    spit(out("try"), std::string("\x05\x00\x02\x00\x00", 5));
    for (const char* flag : {"bsy", "csy"}) {
        SCOPED_TRACE(flag);
        spit(out(flag), "1\n");
        for (const char* args : {"--hold 2:5020/2 60", "--release 2:5020/2", "--poll 2:5020/2"}) {
            tool_result r = run_queue(a, args);
            // A busy node has a status of its own, apart from the 2 and 1 that bad command lines
            // and addresses give.
            EXPECT_EQ(r.status, 75) << args << ": " << r.out;
            EXPECT_NE(r.out.find("busy"), std::string::npos) << r.out;
        }
        EXPECT_EQ(slurp(out("hld")), "1");
        EXPECT_TRUE(std::filesystem::exists(out("try")));
        EXPECT_FALSE(std::filesystem::exists(out("dlo")));
        EXPECT_EQ(slurp(out(flag)), "1\n");
        // Removed so that the next round meets the call flag alone and proves it is enough to
        // refuse.
        std::filesystem::remove(out(flag));
    }
}

TEST_F(QueueTool, RefusesBadCommandLinesAndAddresses)
{
    // Status 2 is for a command line that cannot be parsed, 1 for one that parses but names an
    // unusable address.
    struct { const char* args; int status; } cases[] = {
        {"--hold", 2}, {"--hold 2:5020/2 soon", 2}, {"--poll 2:5020/2 x", 2},
        {"--hold 2:5020/2 --release 2:5020/2", 2}, {"--bogus", 2},
        {"--poll not-an-address", 1}, {"--poll 2:5020/2@nowhere", 1},
    };
    for (const auto& c : cases) {
        tool_result r = run_queue(a, c.args);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.out;
    }
    EXPECT_TRUE(a.outbound_files("lo").empty());
    spit(a.path("broken.conf"), "nosuchkeyword 1\n");
    // The command is built here because run_queue always passes the node's own configuration.
    std::string command = std::string(VORND_QUEUE_BINARY) + " -c " + a.path("broken.conf") + " >/dev/null 2>&1";
    EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 1);
}

TEST_F(QueueTool, ARunningDaemonCallsForAPollTheToolMade)
{
    b.know(a, "secret");
    ASSERT_TRUE(b.start_listening({"-s"}));
    ASSERT_TRUE(a.start({"-c"}));
    // Waiting for the daemon's start line makes the poll appear under a running daemon, not in its
    // first look at the outbound.
    ASSERT_TRUE(a.wait_log("BEGIN")) << a.log();
    tool_result r = run_queue(a, "--poll 2:5020/2 c");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(b.wait_log(done_from(a), 60s)) << a.log() << b.log();
    // The flow file may outlive b's log line for a moment, so its removal is waited for.
    EXPECT_TRUE(wait_until([&] { return a.outbound_files(".clo").empty(); }, 30s));
}

}  // namespace
}  // namespace vornd::e2e
