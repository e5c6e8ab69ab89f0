// SPDX-License-Identifier: GPL-2.0-or-later
// A daemon at its descriptor limit: far more callers than its descriptors allow at
// once are all served, waiting in the listen backlog instead of failing; and a
// descriptor that still runs out inside a session costs that file's confirmation
// only, never the file.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "e2e/load_expectations.h"
#include "support/load_plan.h"

namespace vornd::e2e {
namespace {

constexpr int tight_limit = 64;

TEST(DescriptorLimit, CallersBeyondTheLimitWaitAndAreAllServed)
{
    const int n = 48;  // a few at a time fit in 64 descriptors
    node daemon{"2:5020/1@fidonet", "Tight"};
    daemon.set_file_limit(tight_limit);
    daemon.add_extra(load_config(n));
    ASSERT_TRUE(daemon.start_listening({"-s"}));
    load_figures fig = run_load(daemon, n, 20000);
    const std::string log = daemon.log();

    expect_every_file_once_and_all_given_back(fig, n, log);
    EXPECT_EQ(fig.threads_after, fig.threads_before);
    EXPECT_NE(log.find("servmgr: descriptor limit 64 leaves room for "), std::string::npos) << tail_of(log);
    EXPECT_NE(log.find("new callers wait"), std::string::npos) << tail_of(log);
    EXPECT_NE(log.find("servmgr: accepting again after "), std::string::npos) << tail_of(log);
    EXPECT_EQ(log.find("Too many open files"), std::string::npos) << tail_of(log);
    EXPECT_EQ(log.find("too many servers"), std::string::npos);
    EXPECT_EQ(daemon.log_count("new callers wait"), daemon.log_count("accepting again after "));
    EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

// Sets the daemon's soft descriptor limit (its hard limit stays); the old soft limit.
rlim_t set_soft_file_limit(pid_t pid, rlim_t soft)
{
    rlimit old{};
    ::prlimit(pid, RLIMIT_NOFILE, nullptr, &old);
    rlimit lowered{soft, old.rlim_max};
    EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0) << std::strerror(errno);
    return old.rlim_cur;
}

// Leaves the daemon no descriptor to open, even one it closes first: a limit bounds
// the numbers of new descriptors, and 0, 1 and 2 stay open. The old soft limit.
rlim_t starve(pid_t pid)
{
    return set_soft_file_limit(pid, 3);
}

bool partial_holds(const node& daemon, size_t bytes_received)
{
    for (auto& [name, bytes] : files_under(daemon.path("tmp")))
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".dt") == 0 && bytes.size() == bytes_received)
            return true;
    return false;
}

struct starved_case {
    const char* name;
    bool cut_during_data;  // the limit falls after half the data (a partial is open)
};

class DescriptorsRunOutInASession : public ::testing::TestWithParam<starved_case> {};

// Not one descriptor is left when the file is offered, or when its second half
// arrives: the file is not confirmed, what arrived is kept, and the next call
// delivers the file whole, once (resuming the kept part).
TEST_P(DescriptorsRunOutInASession, FileIsNotConfirmedAndArrivesWholeLater)
{
    const starved_case c = GetParam();
    node daemon{"2:5020/1@fidonet", "Starved"};
    daemon.set_file_limit(tight_limit);
    // Without descriptors the log file cannot be opened; the console shows the lines.
    daemon.add_extra("timeout 20\nconlog 1\n");
    ASSERT_TRUE(daemon.start_listening({"-s"}));
    outgoing_file file;
    file.name = "starved.pkt";
    file.data = file_content(1, 1, 300000);

    const int idle_threads = process_figures(daemon.pid()).threads;
    raw_peer peer;
    ASSERT_TRUE(peer.connect(daemon.port()));
    ASSERT_TRUE(peer.login("2:5021/7@fidonet")) << daemon.log();
    const size_t half = file.data.size() / 2;
    auto send_range = [&](size_t from, size_t to) {
        for (size_t at = from; at < to; at += 4096)
            if (!peer.send_bytes(data_frame(file.data.data() + at, std::min<size_t>(4096, to - at)))) return false;
        return true;
    };
    rlim_t old_limit = 0;
    if (c.cut_during_data) {
        ASSERT_TRUE(peer.send_message(M_FILE, file_words(file, 0)));
        ASSERT_TRUE(send_range(0, half));
        ASSERT_TRUE(wait_until([&] { return partial_holds(daemon, half); }, 10s)) << daemon.log();
        old_limit = starve(daemon.pid());
        send_range(half, file.data.size());
    } else {
        old_limit = starve(daemon.pid());
        ASSERT_TRUE(peer.send_message(M_FILE, file_words(file, 0)));
        send_range(0, file.data.size());
    }
    uint64_t offset = 0;
    std::string text;
    bool eob = false;
    const int answer = read_file_answer(peer, file, offset, text, eob, 10s);
    EXPECT_NE(answer, M_GOT) << text;
    peer.close();
    // The session's thread has ended (its log lines may have found no descriptor).
    ASSERT_TRUE(wait_until([&] { return process_figures(daemon.pid()).threads <= idle_threads; }, 20s));
    set_soft_file_limit(daemon.pid(), old_limit);
    EXPECT_NE((daemon.log() + daemon.err_output()).find("Too many open files"), std::string::npos)
        << daemon.log() << daemon.err_output();
    EXPECT_TRUE(files_under(daemon.path("in-insecure")).empty());
    if (c.cut_during_data) EXPECT_TRUE(partial_holds(daemon, file.data.size())) << "what arrived is kept";
    else EXPECT_TRUE(files_under(daemon.path("tmp")).empty());

    // Descriptors again: the next call delivers the file.
    session_plan plan;
    plan.address = "2:5021/7@fidonet";
    plan.files = {file};
    plan.files[0].expect_resume = c.cut_during_data;
    session_result r = run_session(daemon.port(), plan);
    EXPECT_TRUE(r.finished) << r.error << "\n" << daemon.log();
    EXPECT_EQ(r.confirmed, 1);
    int copies = 0;
    for (const char* dir : {"in", "in-insecure"})
        for (auto& [name, bytes] : files_under(daemon.path(dir)))
            if (name == file.name) {
                ++copies;
                EXPECT_TRUE(bytes == file.data) << "the received file differs";
            }
    EXPECT_EQ(copies, 1);
    EXPECT_TRUE(files_under(daemon.path("tmp")).empty());
    EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

// Descriptors taken by something the daemon does not count: the accept itself fails,
// and the manager pauses and listens on.
TEST(DescriptorLimit, AcceptWithoutADescriptorKeepsListening)
{
    node daemon{"2:5020/1@fidonet", "Crowded"};
    daemon.set_file_limit(tight_limit);
    // The log file cannot be opened either then; the console still shows the line.
    daemon.add_extra("conlog 1\n");
    ASSERT_TRUE(daemon.start_listening({"-s"}));
    const rlim_t old_limit = starve(daemon.pid());
    raw_peer early;
    ASSERT_TRUE(early.connect(daemon.port()));
    EXPECT_TRUE(wait_until([&] {
        return daemon.err_output().find("servmgr accept(): Too many open files") != std::string::npos;
    }, 10s)) << daemon.err_output();
    set_soft_file_limit(daemon.pid(), old_limit);
    EXPECT_TRUE(daemon.running());
    std::string sys;
    EXPECT_TRUE(early.read_until(M_NUL, sys, 20s)) << daemon.log();
    raw_peer later;
    ASSERT_TRUE(later.connect(daemon.port()));
    EXPECT_TRUE(later.login("2:5021/8@fidonet", 20s)) << daemon.log();
    EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

INSTANTIATE_TEST_SUITE_P(, DescriptorsRunOutInASession,
                         ::testing::Values(starved_case{"AtTheOffer", false},
                                           starved_case{"WhileTheDataArrives", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornd::e2e
