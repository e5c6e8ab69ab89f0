// SPDX-License-Identifier: GPL-2.0-or-later
// Runs a piece of a test in a forked child process and collects how it ended and what
// it wrote to standard error, for behaviour that ends the process (fatal messages,
// the exit routine, signals). Also captures the standard error of this process.
#pragma once
#include <functional>
#include <string>

namespace vornd::test {

struct child_result {
    int status = -1;   // exit status, or 128+signal when killed
    std::string err;   // what the child wrote to standard error
};

// Forks; the child runs body and ends with status 0 if body returns. The child is
// killed after timeout_s seconds.
child_result run_in_child(const std::function<void()>& body, int timeout_s = 30);

// Sends what this process writes to standard error into a file while it lives;
// text() gives what was written so far.
class stderr_capture {
public:
    stderr_capture();
    ~stderr_capture();
    stderr_capture(const stderr_capture&) = delete;
    stderr_capture& operator=(const stderr_capture&) = delete;
    std::string text() const;

private:
    int saved_ = -1;
    std::string path_;
};

}  // namespace vornd::test
