// SPDX-License-Identifier: GPL-2.0-or-later
// Two real daemons of the domain fidonet, each on a scratch tree of its own: `a` is
// 2:5020/1, `b` is 2:5020/2. The fixture of the end-to-end tests in which one polls the
// other; the names only fill in each node's configuration.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/daemon_fixture.h"

namespace vornd::e2e {

class two_nodes_test : public testing::Test {
protected:
    explicit two_nodes_test(const char* a_name = "Node A", const char* b_name = "Node B")
        : a{"2:5020/1@fidonet", a_name}, b{"2:5020/2@fidonet", b_name} {}

    // b answers as a daemon (-s), a polls it once (`a_args` before -p -P); a's exit, or a
    // default exit_result when either could not start.
    exit_result poll_b(const std::vector<std::string>& a_args = {},
                       std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        if (!b.start_listening({"-s"})) return {};
        std::vector<std::string> args(a_args);
        args.insert(args.end(), {"-p", "-P", b.address()});
        if (!a.start(args)) return {};
        return a.wait_exit(limit);
    }

    node a;
    node b;
};

}  // namespace vornd::e2e
