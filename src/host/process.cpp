// Between fork and exec the child makes only async-signal-safe calls: everything it
// needs (the argument vector, /dev/null, the error pipe) is made before the fork.
#include "host/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"
#include "host/files.h"

namespace vornd {
namespace {

constexpr const char* shell_path = "/bin/sh";

// What the child needs, prepared by the parent.
struct child_plan {
    const char* argv[4];
    int null_fd = -1;   // /dev/null for detached_quiet, else -1
    int error_fd = -1;  // write end of the close-on-exec error pipe
    bool detach = false;
};

// Writes errno to the parent and ends the child.
[[noreturn]] void child_fail(int error_fd, int code)
{
    int error = errno;
    ssize_t ignored = ::write(error_fd, &error, sizeof error);
    (void)ignored;
    ::_exit(code);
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

[[noreturn]] void run_child(const child_plan& plan)
{
    reset_signals();
    if (plan.detach) {
        if (::setsid() < 0) child_fail(plan.error_fd, 127);
        // The grandchild runs the command; this child ends at once and is reaped by
        // the parent, so the command belongs to the system's reaper from now on.
        pid_t grandchild = ::_Fork();
        if (grandchild < 0) child_fail(plan.error_fd, 127);
        if (grandchild > 0) ::_exit(0);
    }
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

}  // namespace

shell_start start_shell_command(const std::string& command, shell_mode mode)
{
    shell_start result;
    child_plan plan{{"sh", "-c", command.c_str(), nullptr}};
    plan.detach = mode != shell_mode::waited;
    unique_fd null_fd;
    if (mode == shell_mode::detached_quiet) {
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
    if (pid == 0) run_child(plan);
    write_end.reset();
    int error = read_start_error(read_end.get());
    if (plan.detach || error != 0) {
        int status = 0;
        wait_for(pid, status);  // the intermediate child, or a shell that never ran
    } else {
        result.pid = pid;
    }
    result.error = error;
    return result;
}

int wait_shell_command(pid_t pid, int& exit_code)
{
    int status = 0;
    if (wait_for(pid, status) != 0) return -1;
    exit_code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return 0;
}

}  // namespace vornd
