// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/run_vornd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace vornd::test {

namespace {

// Starts the vornd binary as a child and gathers its output and exit state. run_vornd ties the
// child's standard output and error to two pipes, and its poll loop calls drain for a pipe with
// events; a read of zero bytes marks that pipe finished. Once both are finished, or the time is
// up, the child is reaped and its status decoded.
void drain(int fd, std::string& into, bool& open) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) into.append(buf, static_cast<size_t>(n));
    else if (n == 0) open = false;
}

}  // namespace

run_result run_vornd(const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env,
                     const std::string& cwd, int timeout_s) {
    run_result r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        // Copies made by dup2 do not carry O_CLOEXEC, so they survive execv while the original
        // pipe ends close there.
        dup2(out[1], 1);
        dup2(err[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        for (const auto& [k, v] : env) {
            if (v.empty()) unsetenv(k.c_str());
            else setenv(k.c_str(), v.c_str(), 1);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char*> argv;
        std::string bin = VORND_BINARY;
        argv.push_back(bin.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    // While the parent still held a write end, read would never report end of file.
    close(out[1]);
    close(err[1]);
    bool out_open = true, err_open = true;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (out_open || err_open) {
        // poll ignores a negative descriptor, so a finished pipe no longer wakes the loop.
        pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        poll(fds, 2, 200);
        if (fds[0].revents) drain(out[0], r.out, out_open);
        if (fds[1].revents) drain(err[0], r.err, err_open);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Only whole seconds are compared: with a limit of 30, the difference must reach 31.
        if (now.tv_sec - start.tv_sec > timeout_s) {
            kill(pid, SIGKILL);
            break;
        }
    }
    close(out[0]);
    close(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // A child ended by SIGKILL (9) gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

}  // namespace vornd::test
