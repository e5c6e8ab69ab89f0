// SPDX-License-Identifier: GPL-2.0-or-later
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "support/log_capture.h"
#include "config/config_set.h"
#include "outbound/busy.h"
#include "outbound/flag_owner.h"
#include "outbound/scan.h"
#include "outbound/fixture.h"

namespace vornd::test {
namespace {

class busy_flags : public outbound_test {
protected:
    ~busy_flags() override { bsy_remove_all(cfg); }
    std::string flag(const std::string& rel) { return tree.path("out/" + rel); }
    // How many descriptors of this process are open on the file.
    int open_handles(const std::string& path) {
        int count = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(e.path(), ec) == path) ++count;
        }
        return count;
    }
    std::time_t mtime(const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
    }
    ftn_address a = addr("2:5020/2");
};

TEST_F(busy_flags, AddTestRemove) {
    std::string path = flag("outbound/139c0002.bsy");
    EXPECT_EQ(bsy_test(a, 'b', cfg), 1);
    log_capture log;
    ASSERT_EQ(bsy_add(a, 'b', cfg), 1);
    EXPECT_EQ(read_file(path), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(open_handles(path), 0) << "a held flag costs no descriptor";
    EXPECT_EQ(bsy_test(a, 'b', cfg), 0);
    EXPECT_EQ(bsy_test(a, 'c', cfg), 1);
    EXPECT_EQ(bsy_add(a, 'b', cfg), 0);  // held already: the file exists
    EXPECT_NE(log.text().find("Can't create " + path + ": "), std::string::npos);

    bsy_remove(a, 'c', cfg);  // not held: nothing
    EXPECT_TRUE(tree.exists("out/outbound/139c0002.bsy"));
    bsy_remove(a, 'b', cfg);
    EXPECT_FALSE(tree.exists("out/outbound/139c0002.bsy"));
    EXPECT_EQ(open_handles(path), 0);
    EXPECT_EQ(bsy_test(a, 'b', cfg), 1);

    ASSERT_EQ(bsy_add(a, 'c', cfg), 1);
    EXPECT_TRUE(tree.exists("out/outbound/139c0002.csy"));
    bsy_remove(a, 'c', cfg);
    EXPECT_FALSE(tree.exists("out/outbound/139c0002.csy"));
}

TEST_F(busy_flags, FlagOfAnotherProcessIsLeftAlone) {
    std::string path = put("outbound/139c0002.bsy", "4242\n");
    EXPECT_EQ(bsy_add(a, 'b', cfg), 0);
    bsy_remove(a, 'b', cfg);
    bsy_remove_all(cfg);
    EXPECT_EQ(read_file(path), "4242\n");
}

TEST_F(busy_flags, AFlagHeldElsewhereIsReportedOnceAndAnOwnFlagNever) {
    const std::string live = std::to_string(::getppid());
    std::string other = put("outbound/139c0002.bsy", "     " + live + "\n");
    ftn_address b = addr("2:5020/3");
    ASSERT_EQ(bsy_add(b, 'b', cfg), 1);
    const std::string own = flag("outbound/139c0003.bsy");
    log_capture log;
    for (int scan = 0; scan < 3; ++scan) {
        bsy_report_held(other, a);
        bsy_report_held(own, b);
    }
    // Another flag under the same name is another flag.
    ASSERT_EQ(::unlink(other.c_str()), 0);
    const std::string moved = put("outbound/aside", "not a pid\n");
    ASSERT_EQ(std::rename(moved.c_str(), other.c_str()), 0);
    bsy_report_held(other, a);
    const std::string text = log.text();
    const std::string line = "2:5020/2@fidonet is busy: " + other + " held by process " + live;
    size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "reported twice\n" << text;
    EXPECT_NE(text.find("2:5020/2@fidonet is busy: " + other + " held by process unknown"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("2:5020/3@fidonet is busy"), std::string::npos) << text;
}

TEST_F(busy_flags, UnknownDomain) {
    ftn_address other = a;
    other.domain = "othernet";
    EXPECT_EQ(bsy_add(other, 'b', cfg), 0);
    EXPECT_EQ(bsy_test(other, 'b', cfg), 0);
    bsy_remove(other, 'b', cfg);
}

TEST_F(busy_flags, DeletedirsRemovesPointAndZoneDirectories) {
    cfg.deletedirs = true;
    ftn_address p = addr("1:5020/1.7");
    ASSERT_EQ(bsy_add(p, 'b', cfg), 1);
    EXPECT_TRUE(tree.exists("out/outbound.001/139c0001.pnt/00000007.bsy"));
    bsy_remove(p, 'b', cfg);
    EXPECT_FALSE(tree.exists("out/outbound.001"));

    // A zone directory that still holds something stays.
    put("outbound.001/00010001.out");
    ASSERT_EQ(bsy_add(p, 'b', cfg), 1);
    bsy_remove(p, 'b', cfg);
    EXPECT_FALSE(tree.exists("out/outbound.001/139c0001.pnt"));
    EXPECT_TRUE(tree.exists("out/outbound.001/00010001.out"));
}

// The 4D layout keeps every flag in the domain's outbound, which is never removed.
TEST_F(busy_flags, DeletedirsLeavesTheFourDOutbound) {
    cfg.deletedirs = true;
    cfg.aso = true;
    ftn_address p = addr("1:5020/1.7");
    ASSERT_EQ(bsy_add(p, 'b', cfg), 1);
    EXPECT_TRUE(tree.exists("out/outbound/1.5020.1.7.bsy"));
    bsy_remove(p, 'b', cfg);
    EXPECT_FALSE(tree.exists("out/outbound/1.5020.1.7.bsy"));
    EXPECT_TRUE(tree.exists("out/outbound"));
    ASSERT_EQ(bsy_add(p, 'c', cfg), 1);
    bsy_remove_all(cfg);
    EXPECT_TRUE(tree.exists("out/outbound"));
}

TEST_F(busy_flags, WithoutDeletedirsDirectoriesStay) {
    std::filesystem::create_directories(flag("outbound.001/139c0001.pnt"));
    ftn_address p = addr("1:5020/1.7");
    ASSERT_EQ(bsy_add(p, 'b', cfg), 1);
    bsy_remove(p, 'b', cfg);
    EXPECT_TRUE(tree.exists("out/outbound.001/139c0001.pnt"));
}

// Addresses a peer merely names must not leave directories behind: those made only to
// hold a flag go with it, unless something else has come to use them.
TEST_F(busy_flags, DirectoriesMadeForAFlagGoWithIt) {
    ftn_address p = addr("1:5020/1.7");
    ASSERT_EQ(bsy_add(p, 'b', cfg), 1);
    bsy_remove(p, 'b', cfg);
    EXPECT_FALSE(tree.exists("out/outbound.001"));

    ASSERT_EQ(bsy_add(p, 'b', cfg), 1);
    put("outbound.001/00010001.out");
    bsy_remove(p, 'b', cfg);
    EXPECT_FALSE(tree.exists("out/outbound.001/139c0001.pnt"));
    EXPECT_TRUE(tree.exists("out/outbound.001/00010001.out"));

    // At exit too; a flag that could not be made leaves nothing either.
    ftn_address q = addr("3:5020/1.7");
    ASSERT_EQ(bsy_add(q, 'c', cfg), 1);
    ASSERT_EQ(bsy_add(q, 'c', cfg), 0);
    bsy_remove_all(cfg);
    EXPECT_FALSE(tree.exists("out/outbound.003"));
}

TEST_F(busy_flags, RemoveAllTakesOnlyThePointDirectory) {
    cfg.deletedirs = true;
    std::filesystem::create_directories(flag("outbound.001"));
    ftn_address p = addr("1:5020/1.7");
    ASSERT_EQ(bsy_add(p, 'b', cfg), 1);
    ASSERT_EQ(bsy_add(a, 'c', cfg), 1);
    std::string other = put("outbound/139c0003.bsy", "1\n");
    log_capture log;
    bsy_remove_all(cfg);
    EXPECT_FALSE(tree.exists("out/outbound.001/139c0001.pnt"));
    EXPECT_TRUE(tree.exists("out/outbound.001"));
    EXPECT_FALSE(tree.exists("out/outbound/139c0002.csy"));
    EXPECT_TRUE(tree.exists("out/outbound/139c0003.bsy"));
    EXPECT_NE(log.text().find("bsy_remove_all: done"), std::string::npos);
    // The entries are free again.
    ASSERT_EQ(bsy_add(a, 'c', cfg), 1);
}

TEST_F(busy_flags, RemoveAllWithoutConfigurationUsesTheNamesItMade) {
    ASSERT_EQ(bsy_add(a, 'b', cfg), 1);
    bsy_remove_all();  // no configuration is current in this test
    EXPECT_FALSE(tree.exists("out/outbound/139c0002.bsy"));
}

TEST_F(busy_flags, TouchAtMostOnceAMinute) {
    ASSERT_EQ(bsy_add(a, 'b', cfg), 1);
    std::string path = flag("outbound/139c0002.bsy");
    struct utimbuf old = {1000000000, 1000000000};
    ASSERT_EQ(::utime(path.c_str(), &old), 0);
    log_capture log;
    bsy_touch(cfg);
    EXPECT_GE(mtime(path), current_time() - 5);
    EXPECT_NE(log.text().find("touched " + path), std::string::npos);
    ASSERT_EQ(::utime(path.c_str(), &old), 0);
    bsy_touch(cfg);
    EXPECT_EQ(mtime(path), 1000000000);
}

// Many threads take the same flag at once, round after round: exactly one wins each
// round, and the flag is free again once the winner releases it.
TEST_F(busy_flags, ThreadsRaceForOneFlag) {
    constexpr int threads = 16, rounds = 200;
    std::atomic<int> wins{0};
    std::vector<int> winners_per_round;
    auto settle = [&]() noexcept {
        winners_per_round.push_back(wins.exchange(0));
        bsy_remove(a, 'b', cfg);
    };
    std::barrier<> start(threads);
    std::barrier finish(threads, settle);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                start.arrive_and_wait();
                if (bsy_add(a, 'b', cfg) == 1) wins.fetch_add(1);
                finish.arrive_and_wait();
            }
        });
    for (auto& t : pool) t.join();
    ASSERT_EQ(winners_per_round.size(), static_cast<std::size_t>(rounds));
    for (int r = 0; r < rounds; ++r) EXPECT_EQ(winners_per_round[r], 1) << "round " << r;
    EXPECT_FALSE(tree.exists("out/outbound/139c0002.bsy"));
}

// Threads take and give back flags of many nodes at once, more nodes than the table
// has path locks, so that nodes share a lock: every flag is won exactly once a round,
// each is seen as busy by every other thread while it is held, and none is left.
TEST_F(busy_flags, ManyThreadsShareTheTable) {
    constexpr int threads = 8, nodes = 1500, rounds = 3;
    std::vector<ftn_address> addrs;
    for (int i = 0; i < nodes; ++i) addrs.push_back(addr("2:5021/" + std::to_string(i + 1)));
    std::vector<std::atomic<int>> wins(nodes);
    std::atomic<int> seen_free_while_held{0};
    std::barrier<> step(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                std::vector<int> mine;
                for (int k = 0; k < nodes; ++k) {
                    int i = (k * 7 + t * 191) % nodes;  // each thread in its own order
                    bsy_role role = t % 2 ? bsy_role::answering : bsy_role::calling;
                    if (bsy_add(addrs[i], 'b', cfg, role) == 1) {
                        wins[i].fetch_add(1);
                        mine.push_back(i);
                    }
                }
                step.arrive_and_wait();  // every flag is held by one of the threads
                for (int k = t; k < nodes; k += threads)
                    if (bsy_test(addrs[k], 'b', cfg) != 0 || bsy_add(addrs[k], 'b', cfg) != 0)
                        seen_free_while_held.fetch_add(1);
                step.arrive_and_wait();
                for (int i : mine) bsy_remove(addrs[i], 'b', cfg);
                step.arrive_and_wait();
            }
        });
    for (auto& th : pool) th.join();
    for (int i = 0; i < nodes; ++i) EXPECT_EQ(wins[i].load(), rounds) << format_ftn_address(addrs[i]);
    EXPECT_EQ(seen_free_while_held.load(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(tree.path("out/outbound")));
}

// Giving back a flag that was never taken here changes nothing: not the table, not a
// flag of the same name that another process holds, not the flags held beside it.
TEST_F(busy_flags, ReleaseOfAFlagNeverTaken) {
    ftn_address held = addr("2:5020/3");
    ASSERT_EQ(bsy_add(held, 'b', cfg), 1);
    std::string other = put("outbound/139c0002.bsy", "4242\n");
    bsy_remove(a, 'b', cfg);
    bsy_remove(a, 'c', cfg);
    bsy_remove(addr("2:5020/9"), 'b', cfg);
    bsy_remove(held, 'c', cfg);
    EXPECT_EQ(read_file(other), "4242\n");
    EXPECT_TRUE(tree.exists("out/outbound/139c0003.bsy"));
    EXPECT_EQ(bsy_add(held, 'b', cfg), 0);  // still held here
    bsy_remove(held, 'b', cfg);
    EXPECT_FALSE(tree.exists("out/outbound/139c0003.bsy"));
    bsy_remove(held, 'b', cfg);  // twice: the second finds nothing
    EXPECT_EQ(read_file(other), "4242\n");
}

// The domain is one key whatever its case: a flag taken under one spelling is held
// under the other, and is given back under it.
TEST_F(busy_flags, DomainCaseNamesOneFlag) {
    ftn_address upper = a;
    upper.domain = "FidoNet";
    ASSERT_EQ(bsy_add(a, 'b', cfg), 1);
    EXPECT_EQ(bsy_add(upper, 'b', cfg), 0);
    bsy_remove(upper, 'b', cfg);
    EXPECT_FALSE(tree.exists("out/outbound/139c0002.bsy"));
}

// A held flag that someone else deleted may be taken again here; the two takes are
// one entry, and giving it back once removes the file made last.
TEST_F(busy_flags, FlagDeletedUnderTheTableIsTakenAgain) {
    cfg.local_outbound = true;
    std::string path = flag("outbound/139c0002.bsy");
    ASSERT_EQ(bsy_add(a, 'b', cfg), 1);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(bsy_add(a, 'b', cfg), 1);
    // The new file is held: neither a scan nor another take judges it stale.
    EXPECT_FALSE(bsy_remove_stale(path, a, cfg));
    EXPECT_EQ(bsy_add(a, 'b', cfg), 0);
    bsy_remove(a, 'b', cfg);
    EXPECT_FALSE(tree.exists("out/outbound/139c0002.bsy"));
    put("outbound/139c0002.bsy", "4242\n");
    bsy_remove(a, 'b', cfg);
    EXPECT_EQ(read_file(path), "4242\n");
}

// With deletedirs, a thread giving back the last flag of a point directory removes the
// directory while another thread makes a flag in it: every take still succeeds.
TEST_F(busy_flags, PointDirectoryGoneUnderATakeIsMadeAgain) {
    cfg.deletedirs = true;
    constexpr int rounds = 400;
    std::atomic<int> failed{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 2; ++t)
        pool.emplace_back([&, t] {
            ftn_address p = addr("1:5020/1." + std::to_string(t + 1));
            for (int r = 0; r < rounds; ++r) {
                if (bsy_add(p, 'b', cfg) != 1) failed.fetch_add(1);
                bsy_remove(p, 'b', cfg);
            }
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_FALSE(tree.exists("out/outbound.001"));
}

// Several processes take the same flag at once: exactly one wins, and the flag holds
// the winner's process id.
TEST_F(busy_flags, ProcessesRaceForOneFlag) {
    constexpr int processes = 8, rounds = 25;
    std::string path = flag("outbound/139c0002.bsy");
    tree.mkdir("out/outbound");
    for (int r = 0; r < rounds; ++r) {
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> children;
        for (int p = 0; p < processes; ++p) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(go[1]);
                char c;
                if (::read(go[0], &c, 1) != 0) ::_exit(3);  // waits for end of file
                ::_exit(bsy_add(a, 'b', cfg) == 1 ? 1 : 0);
            }
            children.push_back(pid);
        }
        ::close(go[0]);
        ::close(go[1]);  // end of file releases every child at once
        int won = 0;
        pid_t winner = -1;
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_NE(WEXITSTATUS(status), 3);
            if (WEXITSTATUS(status) == 1) ++won, winner = pid;
        }
        EXPECT_EQ(won, 1) << "round " << r;
        EXPECT_EQ(read_file(path), std::to_string(winner) + "\n");
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
}

// ---- stale flags

// The id of a process that has ended (and been reaped).
long ended_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

void make_old(const std::string& path) {
    struct utimbuf old = {1000000000, 1000000000};
    ASSERT_EQ(::utime(path.c_str(), &old), 0);
}

TEST_F(busy_flags, ScanNeverRemovesAFlagThisProcessHolds) {
    cfg.kill_old_bsy = 5;
    cfg.local_outbound = true;
    node_record* n = node("2:5020/2");
    ASSERT_EQ(bsy_add(a, 'b', cfg), 1);
    ASSERT_EQ(bsy_add(a, 'c', cfg), 1);
    make_old(flag("outbound/139c0002.bsy"));
    make_old(flag("outbound/139c0002.csy"));
    log_capture log;
    scan_outbound(mark_mode, cfg);
    EXPECT_TRUE(tree.exists("out/outbound/139c0002.bsy"));
    EXPECT_TRUE(tree.exists("out/outbound/139c0002.csy"));
    EXPECT_EQ(n->busy.load(), 'b');
    EXPECT_EQ(log.text().find("found old"), std::string::npos) << log.text();
}

TEST_F(busy_flags, ScanRemovesAnOldFlagOfAnotherProcess) {
    cfg.kill_old_bsy = 5;
    node_record* n = node("2:5020/2");
    std::string path = put("outbound/139c0002.bsy", "1\n");
    make_old(path);
    log_capture log;
    scan_outbound(mark_mode, cfg);
    EXPECT_FALSE(tree.exists("out/outbound/139c0002.bsy"));
    EXPECT_EQ(n->busy.load(), 0);
    EXPECT_NE(log.text().find("found old .bsy file for 2:5020/2@fidonet"), std::string::npos);
}

// A flag in the way of bsy_add, and whether it gives way: by the process its content
// names and by its age, with and without local-outbound, calling and answering.
struct taking_case {
    const char* name;
    enum { ended, live, own_not_held, text, empty } content;
    bool old;
    bool local_outbound;
    bsy_role role;
    bool taken;
};

class taking_a_flag : public busy_flags, public testing::WithParamInterface<taking_case> {};

TEST_P(taking_a_flag, GivesWayOnlyWhenStale) {
    const taking_case& c = GetParam();
    cfg.kill_old_bsy = 60;
    cfg.local_outbound = c.local_outbound;
    std::string content;
    switch (c.content) {
        case taking_case::ended: content = std::to_string(ended_pid()) + "\n"; break;
        case taking_case::live: content = std::to_string(::getppid()) + "\n"; break;
        case taking_case::own_not_held: content = std::to_string(::getpid()) + "\n"; break;
        case taking_case::text: content = "busy\n"; break;
        case taking_case::empty: break;
    }
    std::string path = put("outbound/139c0002.bsy", content);
    if (c.old) make_old(path);
    log_capture log;
    EXPECT_EQ(bsy_add(a, 'b', cfg, c.role), c.taken ? 1 : 0) << log.text();
    if (c.taken) {
        EXPECT_EQ(read_file(path), std::to_string(::getpid()) + "\n");
        bool by_age = c.old && c.role == bsy_role::answering &&
                      !(c.local_outbound && c.content == taking_case::ended) &&
                      !(c.local_outbound && c.content == taking_case::own_not_held);
        EXPECT_NE(log.text().find(by_age ? "found old .bsy file for 2:5020/2@fidonet"
                                         : "removed " + path + ": process "),
                  std::string::npos)
            << log.text();
    } else {
        EXPECT_EQ(read_file(path), content);
    }
    // Nothing is left beside the flag.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree.path("out/outbound")),
                            std::filesystem::directory_iterator()), 1);
}

using R = bsy_role;
INSTANTIATE_TEST_SUITE_P(
    cases, taking_a_flag,
    testing::Values(
        taking_case{"EndedProcessLocal", taking_case::ended, false, true, R::calling, true},
        taking_case{"EndedProcessLocalAnswering", taking_case::ended, false, true, R::answering, true},
        taking_case{"EndedProcessShared", taking_case::ended, false, false, R::answering, false},
        taking_case{"OwnIdNotHeld", taking_case::own_not_held, false, true, R::calling, true},
        taking_case{"LiveProcess", taking_case::live, false, true, R::answering, false},
        taking_case{"NotAProcessId", taking_case::text, false, true, R::answering, false},
        taking_case{"EmptyFlag", taking_case::empty, false, true, R::answering, false},
        taking_case{"OldLiveAnswering", taking_case::live, true, true, R::answering, true},
        taking_case{"OldTextAnswering", taking_case::text, true, false, R::answering, true},
        taking_case{"OldLiveCalling", taking_case::live, true, true, R::calling, false},
        taking_case{"OldEndedShared", taking_case::ended, true, false, R::calling, false}),
    [](const testing::TestParamInfo<taking_case>& info) { return std::string(info.param.name); });

TEST_F(busy_flags, SweepRemovesOnlyFlagsOfEndedProcesses) {
    cfg.local_outbound = true;
    const std::string dead = std::to_string(ended_pid()) + "\n";
    const std::string live = std::to_string(::getppid()) + "\n";
    put("outbound/139c0002.bsy", dead);
    put("outbound/139c0003.csy", live);
    put("outbound/139c0004.pnt/00000007.bsy", dead);
    put("outbound.003/139c0005.csy", dead);
    put("outbound/139c0006.bsy", "not a pid\n");
    put("outbound/139c0007.out", dead);
    put("outbound/139c0008.bsy", "     " + dead);  // right-aligned, as other programs write it
    ASSERT_EQ(bsy_add(a, 'c', cfg), 1);
    log_capture log;
    bsy_sweep_ended(cfg);
    EXPECT_FALSE(tree.exists("out/outbound/139c0002.bsy"));
    EXPECT_FALSE(tree.exists("out/outbound/139c0008.bsy"));
    EXPECT_FALSE(tree.exists("out/outbound/139c0004.pnt/00000007.bsy"));
    EXPECT_FALSE(tree.exists("out/outbound.003/139c0005.csy"));
    EXPECT_TRUE(tree.exists("out/outbound/139c0002.csy"));  // held here
    EXPECT_TRUE(tree.exists("out/outbound/139c0003.csy"));
    EXPECT_TRUE(tree.exists("out/outbound/139c0006.bsy"));
    EXPECT_TRUE(tree.exists("out/outbound/139c0007.out"));
    EXPECT_NE(log.text().find("removed " + flag("outbound/139c0002.bsy") + ": process "),
              std::string::npos);

    cfg.local_outbound = false;
    put("outbound/139c0002.bsy", dead);
    bsy_sweep_ended(cfg);
    EXPECT_TRUE(tree.exists("out/outbound/139c0002.bsy"));
}

TEST(flag_owner, ReadsOnlyAProcessId) {
    EXPECT_EQ(parse_flag_owner("4242\n"), 4242);
    EXPECT_EQ(parse_flag_owner("4242\r\n"), 4242);
    EXPECT_EQ(parse_flag_owner("4242"), 4242);
    // White space around the number, as other programs write their flags.
    for (const char* text : {"     14436\n", " 14436\n", "14436 \n", "\t14436\r\n", "14436\n\n", "  14436"})
        EXPECT_EQ(parse_flag_owner(text), 14436) << '"' << text << '"';
    for (const char* text : {"", "\n", "   \n", "0\n", "   0\n", "-5\n", "1 42\n", "4x2\n",
                             "12345678901\n", " 12345678901\n", "vornd 42\n"})
        EXPECT_EQ(parse_flag_owner(text), std::nullopt) << '"' << text << '"';
}

// The keeper touches held flags twice within kill-old-bsy with no session running.
TEST_F(busy_flags, KeeperTouchesHeldFlagsOnTime) {
    auto* current = new config_set;
    std::string error;
    add_domain({"fidonet", tree.path("out/outbound"), "2"}, current->domains, error);
    current->kill_old_bsy = 2;
    install_config(current);
    ASSERT_TRUE(bsy_start_keeper());
    ASSERT_EQ(bsy_add(a, 'b', *current), 1);
    std::string path = flag("outbound/139c0002.bsy");
    for (int round = 0; round < 2; ++round) {
        make_old(path);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (mtime(path) == 1000000000 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_GE(mtime(path), current_time() - 2) << "round " << round;
    }
    bsy_remove_all(*current);
    install_config(nullptr);
}

}  // namespace
}  // namespace vornd::test
