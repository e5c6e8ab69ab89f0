// SPDX-License-Identifier: GPL-2.0-or-later
// A large transfer whose receiving or sending daemon is killed with SIGKILL in the
// middle: the partial survives in the temporary inbound, the sender keeps its file and
// its flow line, and the next session asks for the rest and completes the file
// byte-identical, without a second copy.
#include <gtest/gtest.h>

#include "support/daemon_files.h"
#include "support/two_nodes.h"

namespace vornd::e2e {
namespace {

constexpr size_t big_size = 24u << 20;  // ~6 s at the limited rate below

class Resume : public two_nodes_test, public testing::WithParamInterface<bool> {
protected:
    Resume() : two_nodes_test("Sender", "Receiver") {}
    std::string big, small;
    std::string big_path, small_path, flow_path;

    void SetUp() override {
        big = random_bytes(big_size, 77);
        small = random_bytes(30000, 78);
        big_path = a.path("files/big.bin");
        small_path = a.path("files/small.bin");
        spit(big_path, big);
        spit(small_path, small);
        set_mtime(big_path, 1700000000);
        set_mtime(small_path, 1700000000);
        flow_path = a.path(outbound_file(2, "flo"));
        spit(flow_path, "^" + small_path + "\n^" + big_path + "\n");
        b.know(a, "secret");
    }

    // a calls b once; with `limited`, a sends at 4 MiB/s.
    void call(bool limited) {
        a.set_extra("");
        a.know(b, "secret", limited ? "-bw 4M" : "");
        ASSERT_TRUE(a.start({"-p", "-P", b.address()}));
    }
};

TEST_P(Resume, KilledDaemonLeavesAPartialThatTheNextSessionCompletes)
{
    bool kill_receiver = GetParam();
    ASSERT_TRUE(b.start_listening({"-s"}));
    call(true);
    ASSERT_TRUE(wait_until([&] { return partial_bytes(b.path("tmp")) > (3u << 20); }, 20s))
        << a.log() << b.log();
    uint64_t kept = 0;
    if (kill_receiver) {
        b.stop(SIGKILL);
        kept = partial_bytes(b.path("tmp"));
        // The sender notices the broken session and is stopped by hand.
        ASSERT_TRUE(a.wait_log("done (to " + b.address() + ", failed", 15s)) << a.log();
        EXPECT_EQ(a.stop(SIGTERM).status, 0);
        remove_stale_flags(b);
    } else {
        a.stop(SIGKILL);
        ASSERT_TRUE(b.wait_log("receiving of big.bin interrupted at ")) << b.log();
        ASSERT_TRUE(b.wait_log("done (from " + a.address() + ", failed")) << b.log();
        kept = partial_bytes(b.path("tmp"));
        EXPECT_TRUE(b.log_has("receiving of big.bin interrupted at " + std::to_string(kept)))
            << b.log();
        remove_stale_flags(a);
    }
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, big_size);

    // Nothing of the big file reached the inbound, and the sender still has it and
    // its line; the small file was confirmed and its line marked.
    EXPECT_FALSE(file_exists(b.path("in/big.bin")));
    EXPECT_EQ(checksum_of_file(b.path("in/small.bin")), checksum(small));
    EXPECT_EQ(checksum_of_file(big_path), checksum(big));
    EXPECT_FALSE(file_exists(small_path));
    EXPECT_EQ(slurp(flow_path), "~" + small_path + "\n^" + big_path + "\n");

    if (kill_receiver) {
        ASSERT_TRUE(b.start_listening({"-s"}));
    }
    call(false);
    exit_result r = a.wait_exit(60s);
    EXPECT_EQ(r.status, 0) << a.log();
    ASSERT_TRUE(b.wait_log("have " + std::to_string(kept) + " byte(s) of big.bin")) << b.log();
    EXPECT_TRUE(a.log_has("sending big.bin from " + std::to_string(kept)));
    ASSERT_TRUE(b.wait_log(done_from(a))) << b.log();
    EXPECT_EQ(b.stop(SIGTERM).status, 0);

    EXPECT_EQ(checksum_of_file(b.path("in/big.bin")), checksum(big));
    auto inbound = files_in(b.path("in"));
    EXPECT_EQ(inbound.size(), 2u) << "no second copy of either file";
    EXPECT_TRUE(files_in(b.path("tmp")).empty()) << "the partial pair is gone";
    EXPECT_TRUE(files_in(b.path("in-insecure")).empty());
    EXPECT_FALSE(file_exists(big_path));
    EXPECT_FALSE(file_exists(flow_path));
}

INSTANTIATE_TEST_SUITE_P(Kill, Resume, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                             return p.param ? "Receiver" : "Sender";
                         });

}  // namespace
}  // namespace vornd::e2e
