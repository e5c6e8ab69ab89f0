// SPDX-License-Identifier: GPL-2.0-or-later
// A waited command is spawned (posix_spawn, which does not copy this process); a
// detached one needs a child of its own that starts the new session and forks again.
// Between that fork and exec the children make only async-signal-safe calls:
// everything they need (the argument vector, /dev/null, the error pipe) is made first.
#include "host/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <cstdio>
#include <set>

#include "common/annotated_mutex.h"
#include "common/unique_fd.h"
#include "host/files.h"

namespace vornd {
namespace {

constexpr const char* shell_path = "/bin/sh";

// What the detached command's first child needs, prepared by the parent.
struct child_plan {
    const char* const* argv = nullptr;
    int null_fd = -1;   // /dev/null for detached_quiet, else -1
    int error_fd = -1;  // write end of the close-on-exec error pipe
};

// Writes errno to the parent and ends the child.
[[noreturn]] void child_fail(int error_fd, int code)
{
    int error = errno;
    ssize_t ignored = ::write(error_fd, &error, sizeof error);
    (void)ignored;
    ::_exit(code);
}

// Every signal but the two that cannot be caught.
sigset_t catchable_signals()
{
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    return all;
}

// Signals that this process blocks or ignores (and the sanitizers' handlers) are
// returned to their defaults, so that the command can be stopped as usual.
void reset_signals()
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void run_detached_child(const child_plan& plan)
{
    reset_signals();
    if (::setsid() < 0) child_fail(plan.error_fd, 127);
    // The grandchild runs the command; this child ends at once and is reaped by the
    // parent, so the command belongs to the system's reaper from now on.
    pid_t grandchild = ::_Fork();
    if (grandchild < 0) child_fail(plan.error_fd, 127);
    if (grandchild > 0) ::_exit(0);
    if (plan.null_fd >= 0) {
        for (int fd = 0; fd <= 2; ++fd)
            if (::dup2(plan.null_fd, fd) < 0) child_fail(plan.error_fd, 127);
    }
    // Descriptors are opened close-on-exec throughout; this also covers any that a
    // library opened without the flag, or that whoever started the daemon left open.
    // Older kernels refuse it, which changes nothing.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(shell_path, const_cast<char* const*>(plan.argv));
    child_fail(plan.error_fd, 127);
}

// Reads the child's errno from the error pipe: 0 once the pipe closed without one
// (the shell runs), else the error.
int read_start_error(int fd)
{
    int error = 0;
    ssize_t n;
    do {
        n = ::read(fd, &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}

int wait_for(pid_t pid, int& status)
{
    pid_t got;
    do {
        got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    return got == pid ? 0 : -1;
}

// Waited commands not yet collected. A waited command is entered under the lock in
// the same step as its spawn, so that collecting orphans never takes one of them.
annotated_mutex children_lock;
std::set<pid_t> waited_children GUARDED_BY(children_lock);
// Set by the first signal_waited_commands: the shutdown stops the commands.
bool stopping_commands GUARDED_BY(children_lock) = false;

// The first process of a container, or a child subreaper, is given the orphans of the
// system: a detached command comes back to it when it ends.
bool reaps_orphans()
{
    if (::getpid() == 1) return true;
    int subreaper = 0;
    return ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0;
}

// Collects every ended child that no thread waits for.
void collect_orphans() REQUIRES(children_lock)
{
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        unique_file children = open_stream(task.path() / "children", "r");
        int pid;
        while (children && std::fscanf(children.get(), "%d", &pid) == 1)
            if (!waited_children.contains(pid)) ::waitpid(pid, nullptr, WNOHANG);
    }
}

void collect_orphans_if_ours()
{
    if (!reaps_orphans()) return;
    mutex_hold hold(children_lock);
    collect_orphans();
}

// The owned attribute and action records of posix_spawn.
struct spawn_setup {
    spawn_setup()
    {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~spawn_setup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    spawn_setup(const spawn_setup&) = delete;
    spawn_setup& operator=(const spawn_setup&) = delete;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
};

// A waited command is spawned without copying this process: signals unblocked and at
// their defaults, no descriptor beyond the standard streams.
shell_start start_waited(const char* const argv[])
{
    spawn_setup setup;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults = catchable_signals();
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    // A process group of its own, so that a shutdown can stop it with all it started.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    shell_start result;
    mutex_hold hold(children_lock);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, shell_path, &setup.actions, &setup.attr,
                           const_cast<char* const*>(argv), environ);
    if (rc != 0) {
        result.error = rc;
        return result;
    }
    waited_children.insert(pid);
    result.pid = pid;
    return result;
}

// A detached command: a child that starts a new session, forks the command and ends.
shell_start start_detached(const char* const argv[], bool quiet)
{
    shell_start result;
    child_plan plan;
    plan.argv = argv;
    unique_fd null_fd;
    if (quiet) {
        null_fd = open_file("/dev/null", O_RDWR);
        if (!null_fd) {
            result.error = errno;
            return result;
        }
        plan.null_fd = null_fd.get();
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        result.error = errno;
        return result;
    }
    unique_fd read_end(ends[0]);
    unique_fd write_end(ends[1]);
    plan.error_fd = write_end.get();
    pid_t pid = ::fork();
    if (pid < 0) {
        result.error = errno;
        return result;
    }
    if (pid == 0) run_detached_child(plan);
    write_end.reset();
    result.error = read_start_error(read_end.get());
    int status = 0;
    wait_for(pid, status);
    return result;
}

}  // namespace

shell_start start_shell_command(const std::string& command, shell_mode mode)
{
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    collect_orphans_if_ours();
    if (mode == shell_mode::waited) return start_waited(argv);
    return start_detached(argv, mode == shell_mode::detached_quiet);
}

int wait_shell_command(pid_t pid, int& exit_code)
{
    // Waits for the end without reaping: until it is forgotten under the lock, the
    // process id (and its group's) cannot be given to another process, so a signal
    // to the group of a waited command never reaches a stranger.
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    int status = 0;
    {
        mutex_hold hold(children_lock);
        // Stopped for the shutdown: what the command started in its group goes with
        // it (the leader's zombie still holds the group's id).
        if (stopping_commands) ::kill(-pid, SIGKILL);
        waited_children.erase(pid);
        rc = wait_for(pid, status);
    }
    int error = errno;
    collect_orphans_if_ours();
    if (rc != 0) {
        errno = error;
        return -1;
    }
    exit_code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return 0;
}

int signal_waited_commands(int sig)
{
    mutex_hold hold(children_lock);
    stopping_commands = true;
    for (pid_t pid : waited_children) ::kill(-pid, sig);
    return static_cast<int>(waited_children.size());
}

}  // namespace vornd
