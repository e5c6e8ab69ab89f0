// SPDX-License-Identifier: GPL-2.0-or-later
// Counting the children of a process that have ended and wait to be reaped, from
// /proc: what a test looks at to show that every started process was collected.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vornd::test {

inline int zombie_children(pid_t parent)
{
    int count = 0;
    std::error_code ec;
    for (auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream in(entry.path() / "stat");
        std::stringstream text;
        text << in.rdbuf();
        std::string stat = text.str();
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state == 'Z') ++count;
    }
    return count;
}

}  // namespace vornd::test
