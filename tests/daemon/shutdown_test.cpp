// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/exitfunc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "config/config_set.h"
#include "log/log.h"
#include "outbound/busy.h"
#include "daemon/startup.h"
#include "runtime/reload.h"
#include "runtime/shutdown.h"
#include "runtime/threads.h"
#include "support/loopback.h"
#include "support/child_process.h"
#include "support/temp_tree.h"

namespace vornd {
namespace {

using test::run_in_child;

// ---- a small daemon inside the child: a listener, a server manager waiting on it,
// a client manager waiting on its event, and sessions blocked on loopback sockets.

// A listening socket on a free loopback port.
int open_listener() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 5) != 0)
        std::_Exit(4);
    return listener;
}

// The session end of a loopback connection; the peer end stays open in `peers`.
int connect_session(std::vector<std::unique_ptr<test::socket_pair>>& peers) {
    peers.push_back(std::make_unique<test::socket_pair>());
    if (!test::make_tcp_pair(*peers.back())) std::_Exit(4);
    return std::exchange(peers.back()->a, -1);
}

void session_ended() {
    {
        lock_hold counters(counters_lock);
        --server_count;
    }
    thread_ended_event.signal();
}

// A session thread that waits on its socket until the peer or the shutdown ends it.
void start_session(int sock, bool fatal_on_wake = false) {
    {
        lock_hold counters(counters_lock);
        ++server_count;
        socket_set_add(sock);
    }
    branch([sock, fatal_on_wake] {
        char byte;
        while (recv(sock, &byte, 1, 0) > 0) {
        }
        if (fatal_on_wake) {
            lock_hold counters(counters_lock);
            write_fatal("fatal in session under the counters lock");
        }
        write_log(3, "session on socket %d ended", sock);
        socket_set_remove(sock);
        close(sock);
        session_ended();
    });
}

// A session thread that never notices the shutdown.
void start_stuck_session() {
    {
        lock_hold counters(counters_lock);
        ++server_count;
    }
    branch([] {
        for (;;) pause();
    });
}

void start_server_manager(int listener) {
    server_manager_marker = getpid();
    listen_socket_add(listener);
    const std::vector<int> socks = listen_sockets();
    branch([socks] {
        std::vector<pollfd> fds;
        for (int s : socks) fds.push_back({s, POLLIN, 0});
        while (!exit_flag) poll(fds.data(), fds.size(), -1);  // only the shutdown wakes it
        write_log(3, "server manager ended");
        server_manager_marker = 0;
        thread_ended_event.signal();
    });
}

void start_client_manager() {
    client_manager_marker = 1;
    branch([] {
        while (!exit_flag) client_wakeup_event.wait(60);
        write_log(3, "client manager ended");
        client_manager_marker = 0;
        thread_ended_event.signal();
    });
}

void start_runtime() {
    create_process_locks();
    set_log_params(0, 10, "", {});
    ASSERT_TRUE(install_break_handlers());
}

// Installs a configuration whose pid file this process wrote, with one busy flag held.
void install_config_with_pid_file(const std::string& pid_path, const std::string& outbound) {
    auto* cfg = new config_set;
    cfg->pid_file = pid_path;
    domain_entry domain;
    domain.name = "fidonet";
    domain.outbound_dir = std::filesystem::path(outbound).parent_path().string();
    domain.outbound_base = std::filesystem::path(outbound).filename().string();
    domain.default_zone = 2;
    cfg->domains.push_back(domain);
    install_config(cfg);
    FILE* f = std::fopen(pid_path.c_str(), "w");
    std::fprintf(f, "%d\n", int(getpid()));
    std::fclose(f);
    pid_file_written = true;
    busy_flag_lock.create();
    bsy_add(ftn_address{"fidonet", 2, 5020, 1, 0}, 'b', *cfg);
}

bool has_busy_flag(const std::string& dir) {
    std::error_code ec;
    for (auto& entry : std::filesystem::recursive_directory_iterator(dir, ec))
        if (entry.path().extension() == ".bsy") return true;
    return false;
}

// The positions of the texts in `log`, which must appear in this order.
void expect_in_order(const std::string& log, const std::vector<std::string>& texts) {
    std::size_t at = 0;
    for (const std::string& text : texts) {
        const std::size_t found = log.find(text, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << log;
        at = found + text.size();
    }
}

TEST(Shutdown, BreakSignalStopsEveryThreadAndCleansUp) {
    test::temp_tree tree;
    const std::string pid_path = tree.path("vornd.pid");
    const std::string outbound = tree.mkdir("outbound");
    const auto child = run_in_child([&] {
        start_runtime();
        install_config_with_pid_file(pid_path, outbound);
        if (!has_busy_flag(tree.root())) std::_Exit(3);
        const int listener = open_listener();
        std::fprintf(stderr, "listener %d\n", listener);
        std::vector<std::unique_ptr<test::socket_pair>> peers;
        for (int i = 0; i < 3; ++i) start_session(connect_session(peers));
        start_server_manager(listener);
        start_client_manager();
        kill(getpid(), SIGINT);
        for (;;) pause();  // the signal thread ends the process
    });
    ASSERT_EQ(child.status, 0) << child.err;
    const std::size_t at = child.err.find("listener ");
    ASSERT_NE(at, std::string::npos);
    const int listener = std::atoi(child.err.c_str() + at + 9);
    expect_in_order(child.err, {"SigHandlerNT(0)", "SigHandler(0)", "? ", "Interrupted by keyboard", "exitfunc()",
                                "Closing server socket # " + std::to_string(listener),
                                "exitfunc(): all threads finished", "unlinked `" + pid_path + "'"});
    EXPECT_NE(child.err.find("server manager ended"), std::string::npos);
    EXPECT_NE(child.err.find("client manager ended"), std::string::npos);
    std::size_t sessions = 0;
    for (std::size_t p = 0; (p = child.err.find("] session on socket ", p)) != std::string::npos; ++p) ++sessions;
    EXPECT_EQ(sessions, 3u);
    EXPECT_EQ(child.err.find("timeout"), std::string::npos);
    EXPECT_FALSE(tree.exists("vornd.pid"));
    EXPECT_FALSE(has_busy_flag(tree.root()));
}

struct signal_case {
    int sig;
    unsigned long code;
    const char* text;
};

TEST(Shutdown, EachBreakSignalBecomesItsConsoleEvent) {
    const signal_case cases[] = {
        {SIGINT, 0, "Interrupted by keyboard"},
        {SIGQUIT, 1, "Interrupted by keyboard"},
        {SIGTERM, 6, "Interrupted by Shutdown"},
    };
    for (const signal_case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto child = run_in_child([&] {
            start_runtime();
            kill(getpid(), c.sig);
            for (;;) pause();
        });
        EXPECT_EQ(child.status, 0) << child.err;
        const std::string code = std::to_string(c.code);
        expect_in_order(child.err, {"SigHandlerNT(" + code + ")", "SigHandler(" + code + ")",
                                    std::string("? ") , c.text, "exitfunc()", "exitfunc(): all threads finished"});
    }
}

// SIGHUP asks for a reload and leaves the process running; requests that pile up
// before one is taken count as one.
TEST(Shutdown, HangUpRequestsReloadInsteadOfEnding) {
    const auto child = run_in_child([] {
        start_runtime();
        kill(getpid(), SIGHUP);
        kill(getpid(), SIGHUP);
        for (int i = 0; i < 500 && !reload_requested(); ++i) usleep(10000);
        if (!take_reload_request()) std::_Exit(3);
        if (take_reload_request()) std::_Exit(4);
        kill(getpid(), SIGHUP);
        for (int i = 0; i < 500 && !reload_requested(); ++i) usleep(10000);
        pollfd p{reload_wakeup_fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) std::_Exit(5);
        if (!take_reload_request()) std::_Exit(6);
        if (::poll(&p, 1, 0) != 0) std::_Exit(7);
        std::_Exit(0);
    });
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.err.find("exitfunc()"), std::string::npos) << child.err;
    EXPECT_EQ(child.err.find("Interrupted"), std::string::npos) << child.err;
}

TEST(Shutdown, SigHandlerNamesTheEvent) {
    const signal_case cases[] = {
        {0, 0, "Interrupted by keyboard"},         {0, 1, "Interrupted by keyboard"},
        {0, 2, "Interrupted by Close"},            {0, 5, "Interrupted by LogOff"},
        {0, 6, "Interrupted by Shutdown"},         {0, 254, "Interrupted by service stop"},
        {0, 255, "Interrupted by service restart"}, {0, 77, "Interrupted by unknown signal 77"},
    };
    set_log_params(0, 10, "", {});
    for (const signal_case& c : cases) {
        std::string console;
        bool ignored;
        {
            test::stderr_capture err;
            ignored = SigHandler(c.code);
            console = err.text();
        }
        EXPECT_FALSE(ignored) << c.code;
        expect_in_order(console, {"SigHandler(" + std::to_string(c.code) + ")\n", std::string("? "), c.text});
    }
    set_log_params(1, 1, "", {});
}

TEST(Shutdown, ThreadThatNeverEndsIsAbandonedAfterFourQuietSeconds) {
    test::temp_tree tree;
    const std::string pid_path = tree.path("vornd.pid");
    const std::string outbound = tree.mkdir("outbound");
    const auto child = run_in_child([&] {
        start_runtime();
        install_config_with_pid_file(pid_path, outbound);
        start_stuck_session();
        end_process(0);
    });
    EXPECT_EQ(child.status, 0) << child.err;
    expect_in_order(child.err, {"exitfunc()", "exitfunc(): warning, threads exit timeout (4 sec)!",
                                "unlinked `" + pid_path + "'"});
    EXPECT_EQ(child.err.find("all threads finished"), std::string::npos);
    EXPECT_FALSE(tree.exists("vornd.pid"));
    EXPECT_FALSE(has_busy_flag(tree.root()));
}

TEST(Shutdown, FatalMessageInASessionEndsTheProcessWithStatusOneAfterTheShutdown) {
    const auto child = run_in_child([] {
        start_runtime();
        std::vector<std::unique_ptr<test::socket_pair>> peers;
        start_session(connect_session(peers));
        // The fatal message is written under the counters lock: the other session
        // must still be able to end during the shutdown.
        start_session(connect_session(peers), true);
        peers.back()->close_b();
        for (;;) pause();
    });
    EXPECT_EQ(child.status, 1) << child.err;
    expect_in_order(child.err, {"fatal in session under the counters lock", "exitfunc()"});
    EXPECT_NE(child.err.find("session on socket"), std::string::npos) << child.err;
    // The fatal thread itself never lowers its count.
    EXPECT_NE(child.err.find("exitfunc(): warning, threads exit timeout (4 sec)!"), std::string::npos);
}

TEST(Shutdown, FatalMessageWhileAnotherThreadEndsTheProcessCannotBlockIt) {
    const auto child = run_in_child([] {
        start_runtime();
        std::vector<std::unique_ptr<test::socket_pair>> peers;
        start_session(connect_session(peers), true);
        end_process(0);
    });
    // The first to end the process sets the status; the fatal thread waits for it
    // without holding the counters lock that exitfunc needs.
    EXPECT_EQ(child.status, 0) << child.err;
    expect_in_order(child.err, {"exitfunc()", "fatal in session under the counters lock",
                                "exitfunc(): warning, threads exit timeout (4 sec)!"});
}

TEST(Shutdown, FatalMessageUnderTheLogLockStillShutsDown) {
    const auto child = run_in_child([] {
        start_runtime();
        log_output_hold outer;
        log_output_hold inner;
        write_fatal("fatal under the log lock");
    });
    EXPECT_EQ(child.status, 1) << child.err;
    expect_in_order(child.err, {"fatal under the log lock", "exitfunc()", "exitfunc(): all threads finished"});
}

void fatal_at_exit() { write_fatal("fatal inside the exit routines"); }

TEST(Shutdown, FatalMessageInsideTheExitRoutinesLeavesAtOnce) {
    const auto child = run_in_child([] {
        std::atexit(fatal_at_exit);  // runs after exitfunc
        start_runtime();
        end_process(0);
    });
    EXPECT_EQ(child.status, 1) << child.err;
    expect_in_order(child.err, {"exitfunc()", "exitfunc(): all threads finished", "fatal inside the exit routines"});
}

TEST(Shutdown, ExitRoutineRunsOnce) {
    const auto child = run_in_child([] {
        create_process_locks();
        set_log_params(0, 10, "", {});
        exitfunc();
        exitfunc();
        EXPECT_TRUE(exit_flag);
        std::fflush(nullptr);
        std::_Exit(exit_flag ? 0 : 2);
    });
    EXPECT_EQ(child.status, 0) << child.err;
    expect_in_order(child.err, {"exitfunc()", "exitfunc() repeated call, return from exitfunc()"});
}

}  // namespace
}  // namespace vornd
