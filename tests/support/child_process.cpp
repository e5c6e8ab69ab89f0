// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vornd::test {

namespace {

// Captures standard error by pointing descriptor 2 at a new temporary file and reading that file
// back. run_in_child() does this in a forked child and also reports how it ended; stderr_capture
// does it in this process until its destructor puts the old descriptor back. Both delete the file
// when finished.
std::string temp_file_path() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/vornd-err-XXXXXX";
    int fd = mkstemp(templ.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    return templ;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

child_result run_in_child(const std::function<void()>& body, int timeout_s) {
    const std::string err_path = temp_file_path();
    // Empties the stdio buffers first, or the child would inherit pending output and write it a
    // second time.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int fd = open(err_path.c_str(), O_WRONLY | O_TRUNC);
        if (fd >= 0) dup2(fd, 2);
        body();
        std::fflush(nullptr);
        // Skips the exit handlers and static destructors inherited from the parent, which is why
        // the flush above is explicit.
        _exit(0);
    }
    int wstatus = 0;
    const std::time_t deadline = std::time(nullptr) + timeout_s;
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::time(nullptr) > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            break;
        }
        usleep(10000);
    }
    child_result result;
    // A child killed at the deadline by SIGKILL (9) gives 128 + 9 = 137.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.err = slurp(err_path);
    unlink(err_path.c_str());
    return result;
}

stderr_capture::stderr_capture() : path_(temp_file_path()) {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_TRUNC);
    dup2(fd, 2);
    close(fd);
}

stderr_capture::~stderr_capture() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    unlink(path_.c_str());
}

std::string stderr_capture::text() const {
    std::fflush(stderr);
    return slurp(path_);
}

}  // namespace vornd::test
