// SPDX-License-Identifier: GPL-2.0-or-later
// Runs the built vornd as a child process and collects what it printed and how it
// ended. Used by the tests that check the command line and whole-daemon behaviour.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace vornd::test {

struct run_result {
    int status = -1;        // exit status, or 128+signal when killed
    std::string out;        // standard output
    std::string err;        // standard error
};

// Runs VORND_BINARY with args; env entries are set (empty value unsets), cwd when given.
// The child is killed after timeout_s seconds.
run_result run_vornd(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {},
                     const std::string& cwd = {}, int timeout_s = 30);

}  // namespace vornd::test
