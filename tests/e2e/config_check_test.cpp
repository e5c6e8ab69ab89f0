// SPDX-License-Identifier: GPL-2.0-or-later
// vornd --check: the configuration read and what a start would need looked at,
// "configuration OK" and status 0 or the errors and status 1, and nothing else done.
#include <gtest/gtest.h>

#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/child_process.h"
#include "support/daemon_fixture.h"
#include "support/run_vornd.h"

namespace vornd::e2e {
namespace {

using test::run_vornd;

// No log file and no service manager of the caller's.
const std::map<std::string, std::string> plain_env = {{"VORND_LOG", ""}, {"MAINPID", ""}};

test::run_result check(const node& n, std::map<std::string, std::string> env = plain_env)
{
    n.write_config();
    return run_vornd({"--check", n.config_path()}, env);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A listening socket of this process on 127.0.0.1:port.
struct blocker {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    explicit blocker(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    }
    ~blocker() { ::close(fd); }
    bool ok = false;
};

TEST(ConfigCheck, AGoodConfigurationIsOkAndNothingElseHappens)
{
    node n("2:5020/1@fidonet", "Checked");
    test::run_result r = check(n);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "configuration OK\n");
    EXPECT_EQ(r.err, "");
    // It neither logs, nor writes a pid file, nor listens.
    EXPECT_FALSE(std::filesystem::exists(n.log_path()));
    EXPECT_FALSE(std::filesystem::exists(n.pid_path()));
    EXPECT_FALSE(port_listening(n.port()));
}

TEST(ConfigCheck, AnErrorIsPrintedWithItsLineAndFailsTheCheck)
{
    node n("2:5020/1@fidonet", "Broken");
    n.set_extra("maxserver 5\n");
    test::run_result r = check(n);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, n.config_path() + ": line ")) << r.err;
    EXPECT_TRUE(contains(r.err, "maxserver: unknown keyword, did you mean `maxservers'?")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(n.log_path())) << "a check leaves the daemon's log alone";

    test::run_result missing = run_vornd({"--check", n.path("absent.conf")}, plain_env);
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.err, "cannot open configuration file " + n.path("absent.conf") +
                                          ": No such file or directory"))
        << missing.err;
}

TEST(ConfigCheck, APortAnotherProgramHoldsFailsTheCheck)
{
    node n("2:5020/1@fidonet", "Clash");
    blocker other(n.port());
    ASSERT_TRUE(other.ok);
    test::run_result r = check(n);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "cannot listen on 127.0.0.1:" + std::to_string(n.port()) + ": Address already in use"))
        << r.err;
}

// Before a reload the running daemon holds the port: that is no reason to refuse the
// new configuration. The same port held for a process that is not the daemon is.
TEST(ConfigCheck, ThePortOfTheRunningDaemonIsFreeForItsReload)
{
    node n("2:5020/1@fidonet", "Running");
    ASSERT_TRUE(n.start_listening({"-s"})) << n.log();
    test::run_result by_pid_file = check(n);
    EXPECT_EQ(by_pid_file.status, 0) << by_pid_file.err;
    EXPECT_EQ(by_pid_file.out, "configuration OK\n");

    std::map<std::string, std::string> env = plain_env;
    env["MAINPID"] = std::to_string(n.pid());
    test::run_result by_service_manager = check(n, env);
    EXPECT_EQ(by_service_manager.status, 0) << by_service_manager.err;

    env["MAINPID"] = std::to_string(::getpid());  // a process that does not hold the port
    test::run_result someone_else = check(n, env);
    EXPECT_EQ(someone_else.status, 1) << someone_else.out;
    EXPECT_TRUE(contains(someone_else.err, "Address already in use")) << someone_else.err;

    // The check changed nothing for the daemon.
    EXPECT_TRUE(port_listening(n.port(), n.pid()));
    EXPECT_EQ(n.stop(SIGTERM).status, 0);
}

// Runs `binary` --check on `config` as a user that may not write `read_only`: as
// nobody when this test runs as root (root may write anything), else as this user.
// The binary must lie where that user may run it (the build tree may be under a home
// directory only its owner may enter).
test::child_result check_as_other_user(const std::string& binary, const std::string& config)
{
    return test::run_in_child([&] {
        if (::geteuid() == 0) {
            const gid_t nogroup = 65534;
            if (::setgroups(1, &nogroup) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(126);
        }
        ::setenv("VORND_LOG", "", 1);
        ::unsetenv("MAINPID");
        ::execl(binary.c_str(), "vornd", "--check", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    });
}

TEST(ConfigCheck, AnInboundTheUserMayNotWriteIsNamed)
{
    node n("2:5020/1@fidonet", "ReadOnly");
    n.write_config();
    // Everything the other user must reach: readable and searchable; the inbound not writable.
    for (const std::string& dir : {n.root(), n.path("out"), n.path("in-insecure"), n.path("tmp")})
        ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(n.config_path().c_str(), 0644), 0);
    ASSERT_EQ(::chmod(n.path("in").c_str(), 0555), 0);
    const std::string binary = n.path("vornd");
    std::filesystem::copy_file(VORND_BINARY, binary, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod(binary.c_str(), 0755), 0);
    test::child_result r = check_as_other_user(binary, n.config_path());
    ::chmod(n.path("in").c_str(), 0755);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "inbound " + n.path("in") + " is not writable by user ")) << r.err;
    EXPECT_TRUE(contains(r.err, ": Permission denied")) << r.err;
}

}  // namespace
}  // namespace vornd::e2e
