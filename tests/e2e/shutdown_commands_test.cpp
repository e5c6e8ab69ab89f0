// SPDX-License-Identifier: GPL-2.0-or-later
// A request processor that hangs when the daemon is told to stop: its whole process
// group gets SIGTERM, and SIGKILL after a short grace when it ignores that; the
// session cleans up as after any end of the command (no SRIF file left), the log says
// so, and the daemon exits with status 0 leaving no process of ours behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <future>

#include "support/daemon_fixture.h"
#include "support/vornp_client.h"

namespace vornd::e2e {
namespace {

struct hang_case {
    const char* name;
    const char* command_trap;  // before the command on the exec line
    const char* script_trap;   // the script's first line
    bool killed;               // only SIGKILL after the grace ends it
};

class ShutdownCommands : public testing::TestWithParam<hang_case> {};

// The process ids written to `path`, one a line.
std::vector<pid_t> pids_in(const std::string& path)
{
    std::vector<pid_t> pids;
    std::ifstream in(path);
    for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

// Running: a process that exists and is not a zombie waiting to be reaped.
bool alive(pid_t pid)
{
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_P(ShutdownCommands, AHangingProcessorIsStoppedAndItsFilesCleaned)
{
    const hang_case& c = GetParam();
    node b{"2:5020/2@fidonet", "Stopping"};
    const std::string pids = b.path("pids");
    const std::string script = b.path("hang.sh");
    // The shell and a child of it, both in the command's group; then it waits.
    spit(script, std::string(c.script_trap) + "\necho $$ > " + pids + "\nsleep 1000 &\necho $! >> " + pids + "\nwait\nwait\n");
    b.add_extra("timeout 60\nexec \"" + std::string(c.command_trap) + "sh " + script + " *S\" *.req\n");
    ASSERT_TRUE(b.start_listening({"-s"}));

    session_plan plan;
    plan.address = "2:5020/1@fidonet";
    outgoing_file req;
    req.name = "00000002.req";
    req.data = "anything.txt\r\n";
    plan.files.push_back(req);
    auto caller = std::async(std::launch::async, [&] { return run_session(b.port(), plan); });
    ASSERT_TRUE(wait_until([&] { return pids_in(pids).size() == 2; }, 30s)) << b.log();
    ASSERT_FALSE(b.outbound_files(".srf").empty()) << "the processor runs on its SRIF file";

    exit_result r = b.stop(SIGTERM, 30s);
    EXPECT_EQ(r.status, 0) << b.log();
    EXPECT_FALSE(r.timed_out);
    for (pid_t pid : pids_in(pids)) EXPECT_FALSE(alive(pid)) << c.name << ": " << pid << " still runs";
    EXPECT_TRUE(b.outbound_files(".srf").empty()) << b.log();
    EXPECT_TRUE(b.outbound_files(".bsy").empty());
    EXPECT_TRUE(b.log_has("shutdown: 1 command(s) still running, sent SIGTERM")) << b.log();
    EXPECT_EQ(b.log_has("sent SIGKILL"), c.killed) << b.log();
    EXPECT_TRUE(b.log_has("' ended by the shutdown")) << b.log();
    caller.get();
}

INSTANTIATE_TEST_SUITE_P(all, ShutdownCommands,
                         testing::Values(hang_case{"obeys", "", ":", false},
                                         // The shell the daemon started ends; what it left
                                         // in the group goes with it.
                                         hang_case{"leaves_children_that_ignore", "", "trap '' TERM", false},
                                         hang_case{"ignores", "trap '' TERM; ", "trap '' TERM", true}),
                         [](const auto& info) { return std::string(info.param.name) + "_sigterm"; });

}  // namespace
}  // namespace vornd::e2e
