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
#include "outbound/busy.h"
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
    EXPECT_EQ(open_handles(path), 1);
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

}  // namespace
}  // namespace vornd::test
