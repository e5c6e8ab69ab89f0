// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon raises its soft limit of open descriptors to the hard limit at start-up,
// so that a large maxservers fits; a daemon allowed to raises both to the kernel's
// ceiling.
#include <gtest/gtest.h>

#include "support/daemon_fixture.h"

namespace vornd::e2e {
namespace {

// The soft "Max open files" limit of a running process.
long soft_file_limit(pid_t pid)
{
    std::istringstream lines(slurp("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("Max open files", 0) == 0) return std::atol(line.c_str() + 26);
    return -1;
}

long kernel_ceiling()
{
    return std::atol(slurp("/proc/sys/fs/nr_open").c_str());
}

// Whether this process may lift its hard limit (tried in a child, which then ends).
bool may_lift_hard_limit(long ceiling)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        rlimit lifted{static_cast<rlim_t>(ceiling), static_cast<rlim_t>(ceiling)};
        ::_exit(::setrlimit(RLIMIT_NOFILE, &lifted) == 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit)
{
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 512)
        GTEST_SKIP() << "hard limit too low to show a raise";
    // The daemon inherits a soft limit well below the hard one.
    rlimit lowered{256, before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    node daemon{"2:5020/1@fidonet", "Limits"};
    bool started = daemon.start_listening({"-s"});
    ::setrlimit(RLIMIT_NOFILE, &before);
    ASSERT_TRUE(started) << daemon.log();
    long soft = soft_file_limit(daemon.pid());
    const long ceiling = kernel_ceiling();
    if (before.rlim_max == RLIM_INFINITY)
        EXPECT_GT(soft, 256);
    else if (ceiling > static_cast<long>(before.rlim_max) && may_lift_hard_limit(ceiling))
        EXPECT_EQ(soft, ceiling);
    else
        EXPECT_EQ(soft, static_cast<long>(before.rlim_max));
    EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

}  // namespace
}  // namespace vornd::e2e
