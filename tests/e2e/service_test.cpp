// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon under a service manager: readiness, reload and stopping reports on a
// notification socket of the test's own, the watchdog keep-alive, the hang-up signal
// reloading the configuration under running sessions, console lines on a
// non-terminal, and mail for nodes the daemon will never call.
#include <gtest/gtest.h>
#include <sys/un.h>

#include "support/daemon_fixture.h"

namespace vornd::e2e {
namespace {

// A datagram socket bound in a scratch directory, named to the daemon through
// NOTIFY_SOCKET (set in this process while it lives, so the daemon inherits it).
class notify_socket {
public:
    notify_socket() {
        path_ = dir_.root() + "/notify";
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    }
    ~notify_socket() {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        if (fd_ >= 0) ::close(fd_);
    }
    notify_socket(const notify_socket&) = delete;
    notify_socket& operator=(const notify_socket&) = delete;
    bool bound() const { return bound_; }

    // The next report, waiting at most `limit`; empty on time-out.
    std::string next(std::chrono::milliseconds limit = 10s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    // Reads reports until one holds `line`; false when none does within `limit`.
    bool wait_for(const std::string& line, std::chrono::milliseconds limit = 10s) {
        auto deadline = steady::now() + limit;
        while (steady::now() < deadline) {
            std::string report = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()));
            if (has_line(report, line)) return true;
        }
        return false;
    }
    static bool has_line(const std::string& report, const std::string& line) {
        std::istringstream lines(report);
        for (std::string l; std::getline(lines, l);)
            if (l == line) return true;
        return false;
    }

private:
    scratch_dir dir_;
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(Service, ReadyOnceListeningAndStoppingOnTerminate)
{
    notify_socket reports;
    ASSERT_TRUE(reports.bound());
    node n("2:5020/1@fidonet", "Notified");
    ASSERT_TRUE(n.start());
    std::string first = reports.next(20s);
    ASSERT_TRUE(notify_socket::has_line(first, "READY=1")) << first << n.log();
    EXPECT_TRUE(port_listening(n.port(), n.pid())) << "READY=1 comes after the listening socket is open";
    EXPECT_TRUE(reports.next(500ms).empty()) << "nothing more while it only serves";

    ::kill(n.pid(), SIGTERM);
    EXPECT_TRUE(reports.wait_for("STOPPING=1")) << n.log();
    exit_result r = n.wait_exit(15s);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.timed_out);
}

// A watchdog interval far shorter than the rescan delay: the server manager's loop
// still reports within it.
TEST(Service, WatchdogIsFedWithinItsInterval)
{
    notify_socket reports;
    ASSERT_TRUE(reports.bound());
    ::setenv("WATCHDOG_USEC", "1000000", 1);
    node n("2:5020/1@fidonet", "Watched");
    n.add_extra("rescan-delay 1h\n");
    ASSERT_TRUE(n.start());
    ASSERT_TRUE(reports.wait_for("READY=1", 20s)) << n.log();
    auto last = steady::now();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(reports.wait_for("WATCHDOG=1", 1s)) << "keep-alive " << i;
        const auto now = steady::now();
        EXPECT_LT(now - last, 1s) << "keep-alive " << i << " came late";
        last = now;
    }
    EXPECT_EQ(n.stop(SIGTERM).status, 0);
}

// A daemon started without -C: the hang-up signal alone reloads. The session that
// started before the reload keeps the old node table (the peer is unlisted there
// and gets in without a password); sessions after it get the new one (the peer now
// has a password). The old configuration is unloaded when its last session ends.
TEST(Service, HangUpReloadsUnderARunningSession)
{
    notify_socket reports;
    ASSERT_TRUE(reports.bound());
    node n("2:5020/1@fidonet", "Before");
    n.add_extra("timeout 30\n");
    ASSERT_TRUE(n.start());
    ASSERT_TRUE(reports.wait_for("READY=1", 20s)) << n.log();

    raw_peer old_session;
    ASSERT_TRUE(old_session.connect(n.port()));
    std::string sys;
    ASSERT_TRUE(old_session.read_until(M_ADR, sys)) << n.log();

    n.add_extra("sysname After\nnode 2:5020/2@fidonet - secret\n");
    n.write_config();
    ::kill(n.pid(), SIGHUP);
    EXPECT_TRUE(reports.wait_for("RELOADING=1")) << n.log();
    EXPECT_TRUE(reports.wait_for("READY=1")) << n.log();
    EXPECT_TRUE(n.log_has("Reloading configuration...")) << n.log();

    raw_peer new_session;
    ASSERT_TRUE(new_session.connect(n.port()));
    frame f;
    bool greeted_after = false;
    while (!greeted_after && new_session.read_frame(f, 10s))
        greeted_after = f.command && f.type == M_NUL && f.data == "SYS After";
    EXPECT_TRUE(greeted_after) << n.log();
    std::string err;
    EXPECT_TRUE(new_session.send_message(M_NUL, "SYS raw peer") &&
                new_session.send_message(M_ADR, "2:5020/2@fidonet") &&
                new_session.send_message(M_PWD, "-") && new_session.read_until(M_ERR, err));
    EXPECT_EQ(err, "Bad password");
    new_session.close();
    // The refused session lets go of the address before the old one presents it.
    EXPECT_TRUE(wait_until([&] { return n.outbound_files(".bsy").empty(); }, 10s)) << n.log();

    EXPECT_FALSE(n.log_has("previous config is no longer in use")) << "the old session holds it";
    ASSERT_TRUE(old_session.login("2:5020/2@fidonet")) << n.log();
    EXPECT_TRUE(old_session.finish_empty_batch()) << n.log();
    EXPECT_TRUE(n.wait_log("previous config is no longer in use, unloading")) << n.log();
    EXPECT_TRUE(n.running());
    EXPECT_EQ(n.stop(SIGTERM).status, 0) << n.log() << n.err_output();
}

TEST(Service, FailedHangUpReloadKeepsTheOldConfiguration)
{
    notify_socket reports;
    ASSERT_TRUE(reports.bound());
    node n("2:5020/1@fidonet", "Steady");
    ASSERT_TRUE(n.start());
    ASSERT_TRUE(reports.wait_for("READY=1", 20s)) << n.log();
    n.add_extra("oblksize 4k\n");  // not a number: the whole file is refused
    n.write_config();
    ::kill(n.pid(), SIGHUP);
    EXPECT_TRUE(reports.wait_for("READY=1")) << "serving again, with the old configuration";
    EXPECT_TRUE(n.log_has("error in configuration, using old config")) << n.log();
    raw_peer peer;
    ASSERT_TRUE(peer.connect(n.port()));
    frame f;
    bool greeted = false;
    while (!greeted && peer.read_frame(f, 10s)) greeted = f.command && f.type == M_NUL && f.data == "SYS Steady";
    EXPECT_TRUE(greeted);
    EXPECT_TRUE(n.running());
    EXPECT_EQ(n.stop(SIGTERM).status, 0);
}

// Standard error is a file in these tests: console lines come plain, and the lines a
// terminal would overwrite (printq's "scan" and "idle") are left out.
TEST(Service, ConsoleLinesToAFileCarryNoWipes)
{
    node n("2:5020/1@fidonet", "Plain");
    n.add_extra("conlog 4\nprintq\n");
    ASSERT_TRUE(n.start_listening());
    ASSERT_TRUE(n.wait_log("clientmgr started"));
    std::this_thread::sleep_for(1500ms);  // a scan or two
    EXPECT_EQ(n.stop(SIGTERM).status, 0);
    const std::string err = n.err_output();
    EXPECT_NE(err.find("servmgr started"), std::string::npos) << err;
    EXPECT_EQ(err.find('\r'), std::string::npos) << err;
    EXPECT_EQ(err.find("          "), std::string::npos) << err;
    EXPECT_EQ(err.find("scan"), std::string::npos) << err;
}

// Mail that waits for a node the daemon will never call is reported once when the
// scan first finds it, not at every rescan; hold mail, which would not make a call
// anyway, is not reported; a reload reports it again.
TEST(Service, MailForANodeNeverCalledIsReportedOncePerConfiguration)
{
    notify_socket reports;
    ASSERT_TRUE(reports.bound());
    node n("2:5020/1@fidonet", "Reporter");
    n.add_extra("node 2:5020/3@fidonet - -\n");
    spit(n.path("out/139c0002.cut"), "");   // 2:5020/2: no node line, no defnode
    spit(n.path("out/139c0003.flo"), "");   // 2:5020/3: no host to call
    spit(n.path("out/139c0004.hut"), "");   // 2:5020/4: hold, waits anyway
    ASSERT_TRUE(n.start_listening());
    ASSERT_TRUE(reports.wait_for("READY=1", 20s)) << n.log();
    ASSERT_TRUE(n.wait_log("mail for 2:5020/3@fidonet waits until it calls: no host to call")) << n.log();
    ASSERT_TRUE(n.wait_log("mail for 2:5020/2@fidonet waits until it calls: no node line and no defnode"))
        << n.log();
    std::this_thread::sleep_for(2500ms);  // rescan-delay is 1 second
    EXPECT_EQ(n.log_count("mail for 2:5020/2@fidonet waits"), 1) << n.log();
    EXPECT_EQ(n.log_count("mail for 2:5020/3@fidonet waits"), 1) << n.log();
    EXPECT_FALSE(n.log_has("2:5020/4@fidonet waits")) << n.log();
    EXPECT_TRUE(n.log_has("+ ")) << "reported at level 2";

    ::kill(n.pid(), SIGHUP);
    ASSERT_TRUE(reports.wait_for("RELOADING=1"));
    EXPECT_TRUE(wait_until([&] { return n.log_count("mail for 2:5020/2@fidonet waits") == 2; }, 10s))
        << n.log();
    EXPECT_EQ(n.stop(SIGTERM).status, 0);
}

}  // namespace
}  // namespace vornd::e2e
