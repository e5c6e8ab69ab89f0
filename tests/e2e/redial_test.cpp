// SPDX-License-Identifier: GPL-2.0-or-later
// A receiver that fails every session for its own reasons (its spool is full, or its
// inbound cannot take the file) does not make the caller dial it again and again: each
// such session is a failed try, the node is called again only after `call-delay`
// whatever the outbound watch sees the caller write, and after `try` failures it is
// held.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include "support/daemon_files.h"
#include "support/random_bytes.h"
#include "support/two_nodes.h"

namespace vornd::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int call_delay = 3;
constexpr int tries = 3;

// The seconds of the day of each log line that holds `text`.
std::vector<int> times_of(const std::string& log, const std::string& text)
{
    std::vector<int> out;
    const std::regex stamp(R"(^. \d\d \w+ (\d\d):(\d\d):(\d\d) )");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (line.find(text) == std::string::npos || !std::regex_search(line, m, stamp)) continue;
        out.push_back(std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]));
    }
    return out;
}

class Redial : public two_nodes_test {
protected:
    Redial() : two_nodes_test("Caller", "Full") {}

    bool mounted_ = false;

    // The receiver's spool cannot take the file: as root a small file system of its
    // own holds the inbounds and the temporary inbound; otherwise an inbound it may
    // not write.
    void make_receiver_fail() {
        const std::string spool = b.path("spool");
        fs::create_directories(spool);
        if (::geteuid() == 0) {
            ASSERT_EQ(::mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
            mounted_ = true;
        }
        for (const char* dir : {"in", "in-insecure", "tmp"}) fs::create_directories(spool + "/" + dir);
        b.add_extra("inbound " + spool + "/in\ninbound-nonsecure " + spool + "/in-insecure\ntemp-inbound " +
                    spool + "/tmp\n");
        if (!mounted_) {
            ASSERT_EQ(::chmod((spool + "/in").c_str(), 0555), 0);
        }
    }

    void TearDown() override {
        if (a.running()) a.stop(SIGTERM);
        if (b.running()) b.stop(SIGTERM);
        if (mounted_) ::umount2(b.path("spool").c_str(), MNT_DETACH);
        ::chmod(b.path("spool/in").c_str(), 0755);
    }
};

TEST_F(Redial, AFailingReceiverIsCalledOnlyAsTriesAndCallDelayAllow)
{
    make_receiver_fail();
    const std::string big = random_bytes(2u << 20, 91);
    const std::string big_path = a.path("files/big.bin");
    spit(big_path, big);
    spit(a.path(outbound_file(2, "flo")), "^" + big_path + "\n");
    b.know(a, "secret");
    ASSERT_TRUE(b.start_listening({"-s"})) << b.log();
    a.know(b, "secret");
    a.add_extra("call-delay " + std::to_string(call_delay) + "\ntry " + std::to_string(tries) +
                "\nhold 1h\nhold-skipped 0\n");
    ASSERT_TRUE(a.start({"-c"})) << a.log();

    ASSERT_TRUE(a.wait_log("holding " + b.address(), 120s)) << a.log() << b.log();
    // Past another call delay (and a rescan each second), the held node is still not
    // called. (On a slow machine this looks at fewer rescans, never at a wrong count.)
    std::this_thread::sleep_for(std::chrono::seconds(call_delay + 1));
    const std::string log = a.log();
    const std::vector<int> calls = times_of(log, "call to " + b.address());
    EXPECT_EQ(calls.size(), static_cast<size_t>(tries)) << log;
    for (size_t i = 1; i < calls.size(); ++i)
        EXPECT_GE(calls[i] - calls[i - 1], call_delay) << "call " << i << "\n" << log;
    EXPECT_EQ(b.log_count("done (from " + a.address()), tries) << b.log();
    // The caller still has its file and its line.
    EXPECT_TRUE(slurp(big_path) == big);
    EXPECT_TRUE(fs::exists(a.path(outbound_file(2, "hld"))));
}

// A call that ended well leaves the node free: mail packed for it right after is
// called for at once, not after `call-delay` (an hour here).
TEST_F(Redial, AGoodCallLeavesTheNodeFreeForNewMail)
{
    b.know(a, "secret");
    ASSERT_TRUE(b.start_listening({"-s"})) << b.log();
    a.know(b, "secret");
    a.add_extra("call-delay 1h\ntry " + std::to_string(tries) + "\n");
    spit(a.path("files/first.txt"), "first");
    spit(a.path(outbound_file(2, "flo")), "^" + a.path("files/first.txt") + "\n");
    ASSERT_TRUE(a.start({"-c"})) << a.log();
    ASSERT_TRUE(a.wait_log("done (to " + b.address() + ", OK", 120s)) << a.log() << b.log();

    spit(a.path("files/second.txt"), "second");
    spit(a.path(outbound_file(2, "flo")), "^" + a.path("files/second.txt") + "\n");
    ASSERT_TRUE(wait_until([&] { return a.log_count("done (to " + b.address() + ", OK") >= 2; }, 120s))
        << a.log() << b.log();
    EXPECT_EQ(a.log_count("call to " + b.address()), 2) << a.log();
    EXPECT_FALSE(a.log_has("the last call failed")) << a.log();
}

}  // namespace
}  // namespace vornd::e2e
