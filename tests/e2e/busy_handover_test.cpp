// SPDX-License-Identifier: GPL-2.0-or-later
// The usual hand-over of a packer that flags a node while it writes its mail: the
// caller says once why the node waits, and calls as soon as the flag goes, not at the
// next timed rescan (an hour away here). A flag whose process id is written
// right-aligned, as other programs write it, is still known for a dead process's.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/daemon_files.h"
#include "support/two_nodes.h"

namespace vornd::e2e {
namespace {

class busy_handover : public two_nodes_test {
protected:
    busy_handover() : two_nodes_test("Caller", "Answering") {}

    void SetUp() override {
        a.know(b);
        b.know(a);
        ASSERT_TRUE(b.start_listening({"-s"}));
        a.add_extra("rescan-delay 1h\n");
    }

    std::string flag_path() const { return a.path(outbound_file(2, "bsy")); }
    bool called(std::chrono::milliseconds limit = 30s) { return a.wait_log("call to " + b.address(), limit); }
};

TEST_F(busy_handover, TheFlagGoingAwayCallsTheWaitingMailAtOnce)
{
    // A packer (here: this test's process, alive) holds the node and has written mail.
    const std::string holder = std::to_string(::getpid());
    spit(flag_path(), "     " + holder + "\n");
    spit(a.path(outbound_file(2, "flo")), "");
    ASSERT_TRUE(a.start({"-c"}));
    const std::string busy_line = b.address() + " is busy: " + flag_path() + " held by process " + holder;
    ASSERT_TRUE(a.wait_log(busy_line)) << a.log();
    ASSERT_TRUE(a.wait_log("watching the outbound: new mail is called at once")) << a.log();
    EXPECT_FALSE(a.log_has("call to " + b.address())) << a.log();

    std::filesystem::remove(flag_path());
    EXPECT_TRUE(called()) << a.log();
    EXPECT_TRUE(b.wait_log("incoming from", 30s)) << b.log();
    EXPECT_EQ(a.log_count(busy_line), 1) << a.log();
}

TEST_F(busy_handover, ARightAlignedFlagOfADeadProcessGivesWayWithLocalOutbound)
{
    // The id of a process that has ended: a child reaped at once.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    spit(flag_path(), "     " + std::to_string(child) + "\n");
    spit(a.path(outbound_file(2, "flo")), "");
    a.add_extra("local-outbound\n");
    ASSERT_TRUE(a.start({"-c"}));
    EXPECT_TRUE(called()) << a.log();
    EXPECT_TRUE(a.log_has("process " + std::to_string(child) + " is not running")) << a.log();
}

}  // namespace
}  // namespace vornd::e2e
