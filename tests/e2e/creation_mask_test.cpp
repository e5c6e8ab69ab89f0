// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon sets its own file mode creation mask at start: started under umask 000,
// what it makes (received files, partial pairs, the log, the pid file, the outbound's
// polls) still has none of the bits the configured mask (default 007) takes away.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/vornp_client.h"

namespace vornd::e2e {
namespace {

namespace fs = std::filesystem;

const std::string caller_address = "2:5021/1@fidonet";
const std::string caller_password = "Qx7-zebra-Pw";

struct mask_case {
    const char* setting;  // the configuration line, or ""
    mode_t mask;          // the bits no file may have
};

void PrintTo(const mask_case& c, std::ostream* os) { *os << (*c.setting ? c.setting : "(default)"); }

class CreationMask : public testing::TestWithParam<mask_case> {
protected:
    node daemon{"2:5020/1@fidonet", "Masked"};

    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
        }
    }
};

TEST_P(CreationMask, HoldsWhateverMaskTheDaemonWasStartedWith)
{
    const mask_case c = GetParam();
    daemon.add_extra("node " + caller_address + " 127.0.0.1:9 " + caller_password + "\n" +
                     c.setting + "\n");
    const mode_t before = ::umask(0);
    // The poll (for a node that does not call) puts a file in the outbound.
    const bool started = daemon.start_listening({"-s", "-P", "2:5021/99@fidonet"});
    ::umask(before);
    ASSERT_TRUE(started);

    session_plan p;
    p.address = caller_address;
    p.password = caller_password;
    outgoing_file whole;
    whole.name = "whole.txt";
    whole.data = file_content(4, 1, 3000);
    outgoing_file cut;
    cut.name = "cut.bin";
    cut.data = file_content(4, 2, 9000);
    cut.cut_after = 4000;
    p.files = {whole, cut};
    session_result r = run_session(daemon.port(), p);
    EXPECT_EQ(r.error, "cut") << daemon.log();
    ASSERT_TRUE(daemon.wait_log("done (from " + caller_address)) << daemon.log();

    std::vector<std::string> made = {daemon.path("in/whole.txt"), daemon.log_path(), daemon.pid_path()};
    for (const char* dir : {"tmp", "out"})
        for (const auto& e : fs::recursive_directory_iterator(daemon.path(dir)))
            if (e.is_regular_file()) made.push_back(e.path());
    bool partial = false, poll = false;
    for (const std::string& path : made) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & c.mask, 0u) << path << " has mode " << std::oct << (st.st_mode & 07777);
        partial = partial || fs::path(path).extension() == ".dt";
        poll = poll || fs::path(path).extension() == ".dlo";
    }
    EXPECT_TRUE(partial) << "no partial was left to look at";
    EXPECT_TRUE(poll) << "no poll was made to look at";
}

INSTANTIATE_TEST_SUITE_P(Masks, CreationMask,
                         testing::Values(mask_case{"", 007}, mask_case{"umask 027", 027},
                                         mask_case{"umask 077", 077}),
                         [](const testing::TestParamInfo<mask_case>& info) {
                             return "mask_0" + std::to_string(info.param.mask >> 3 & 7) +
                                    std::to_string(info.param.mask & 7);
                         });

}  // namespace
}  // namespace vornd::e2e
