// SPDX-License-Identifier: GPL-2.0-or-later
// One daemon with maxservers 1,000 and 1,000 concurrent callers, each delivering
// three files, one of them resuming a partial left by an earlier interrupted session.
// Two rounds on the same daemon by default (arguments: sessions, bytes, rounds). With
// "scale" as the first argument: rounds of 250 and of 1,000 callers, each on a fresh
// daemon, twice in turn, and the ratio of the better times beside its mark (1,000
// callers in at most five times the time of 250); the same for 1,000 and 4,000 callers
// (mark 4.4); then 1,000 and 4,000 with the daemons' directories on a memory file
// system.
// Prints for each round the wall time of the delivering phase, files per second,
// failures, losses, duplicates, the daemon's memory (idle before, idle after, peak),
// its peak threads and its descriptors before and after; the daemon's descriptor
// limit, the sessions it leaves room for, how often callers were held back and how
// many waited at most; and the peak memory above idle per session, against the most
// sessions at once and against N.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "support/load_plan.h"
#include "support/process_room.h"

namespace {

using namespace vornd::e2e;

// What the daemon's log tells of its descriptors: the room they leave, how often
// callers were held back and the most that waited at once.
struct admission_figures {
    long room = 0;
    int hold_backs = 0;
    int peak_waiting = 0;
};

admission_figures admission_from_log(const node& daemon)
{
    admission_figures a;
    std::istringstream lines(daemon.log());
    for (std::string line; std::getline(lines, line);) {
        if (size_t at = line.find("leaves room for "); at != std::string::npos)
            a.room = std::atol(line.c_str() + at + 16);
        if (line.find("new callers wait") != std::string::npos) ++a.hold_backs;
        if (size_t at = line.find("at most "); at != std::string::npos && line.find("callers waited") != std::string::npos)
            a.peak_waiting = std::max(a.peak_waiting, std::atoi(line.c_str() + at + 8));
    }
    return a;
}

// The soft limit of open descriptors of process `pid`, from /proc; -1 when unknown.
long descriptor_limit_of(pid_t pid)
{
    std::istringstream lines(slurp("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream words(line.substr(14));
            std::string soft;
            words >> soft;
            return soft == "unlimited" ? -1 : std::atol(soft.c_str());
        }
    return -1;
}

void print_round(int round, int n, size_t size, const load_figures& f, bool alive,
                 long limit, const admission_figures& a)
{
    std::printf("round %d: N=%d sessions, %d files of ~%zu bytes in all rounds: wall %.3f s, "
                "%.1f files/s, failed sessions %d, files lost %d, duplicates %d, corrupt %d, "
                "resumed %d, busy flags left %zu, partials left %zu, descriptors %d before / %d "
                "after, daemon RSS %ld KiB idle before / %ld KiB idle after / %ld KiB peak, "
                "peak threads %d, threads %d before / %d after, daemon %s\n",
                round + 1, n, f.files_expected, size, f.wall_seconds,
                3.0 * n / (f.wall_seconds > 0 ? f.wall_seconds : 1), f.failed_sessions,
                f.files_lost, f.duplicates, f.corrupt, f.resumed, f.busy_flags_left,
                f.partials_left, f.fds_before, f.fds_after, f.rss_before_kib, f.rss_after_kib,
                f.peak_kib, f.peak_threads, f.threads_before, f.threads_after, alive ? "alive" : "DEAD");
    // The daemon logs its room at the benchmark's log level only when it is short.
    const std::string room = a.room > 0 ? std::to_string(a.room) : "all " + std::to_string(n);
    std::printf("round %d: descriptor limit %ld of the daemon, room for %s sessions at once; "
                "held back %d times, at most %d callers waited\n",
                round + 1, limit, room.c_str(), a.hold_backs, a.peak_waiting);
    // One thread per session: the peak number of threads above idle is the most
    // sessions that ran at once.
    const int at_once = std::max(1, f.peak_threads - f.threads_before);
    const long above_idle = f.peak_kib - f.rss_before_kib;
    const long per_session = above_idle / at_once;
    std::printf("round %d: peak RSS above idle %ld KiB per session at the peak of %d sessions at once "
                "(mark 64 at most)%s, %ld KiB per session of N=%d; failed %d, lost %d, duplicated %d "
                "(mark 0 each)\n",
                round + 1, per_session, at_once, per_session <= 64 ? "" : " ABOVE MARK",
                n > 0 ? above_idle / n : 0, n, f.failed_sessions, f.files_lost, f.duplicates);
    if (!f.first_error.empty()) std::printf("  first failure: %s\n", f.first_error.c_str());
    std::fflush(stdout);
}

// The wall time of the last round (0 when the daemon did not start).
double run_rounds(int n, size_t size, int rounds)
{
    node daemon("2:5020/1@fidonet", "Load");
    daemon.add_extra(load_config(n) + "loglevel 2\n");
    if (!daemon.start_listening({"-s"})) {
        std::printf("N=%d: the daemon did not start\n", n);
        return 0;
    }
    double wall = 0;
    for (int round = 0; round < rounds && daemon.running(); ++round) {
        load_figures f = run_load(daemon, n, size, round);
        print_round(round, n, size, f, daemon.running(), descriptor_limit_of(daemon.pid()),
                    admission_from_log(daemon));
        wall = f.wall_seconds;
    }
    std::printf("daemon exit status %d\n", daemon.stop(SIGTERM).status);
    return wall;
}

// The better of two runs of `small_n` and of `large_n` callers each, taken in turn: the
// machine's other work shows in one run more than in two. False when a daemon did not
// start.
bool best_times(size_t size, int small_n, int large_n, double& small, double& large)
{
    small = large = 1e9;
    for (int rep = 0; rep < 2; ++rep) {
        double s = run_rounds(small_n, size, 1);
        double l = run_rounds(large_n, size, 1);
        if (s > 0) small = std::min(small, s);
        if (l > 0) large = std::min(large, l);
    }
    return small < 1e9 && large < 1e9;
}

void print_ratio(const char* where, int small_n, int large_n, double small, double large, double mark)
{
    const double ratio = large / small;
    std::printf("%s%d callers %.3f s against %d callers %.3f s: ratio %.2f (mark %.2f at most)%s\n",
                where, large_n, large, small_n, small, ratio, mark, ratio <= mark ? "" : " ABOVE MARK");
    std::fflush(stdout);
}

void run_scale(size_t size)
{
    double small = 0, large = 0;
    if (!best_times(size, 250, 1000, small, large)) return;
    print_ratio("", 250, 1000, small, large, 5.0);
    if (!best_times(size, 1000, 4000, small, large)) return;
    print_ratio("", 1000, 4000, small, large, 4.4);

    // The same with the daemon's directories on a memory file system: the daemon's own
    // growth, without the disk's. (On a file system without a journal, making a file
    // costs more the more files were deleted in the minutes before.)
    char dir[] = "/dev/shm/vornd-bench-load-XXXXXX";
    if (!::mkdtemp(dir)) {
        std::printf("memory file system: none at /dev/shm, not measured\n");
        return;
    }
    const char* before = std::getenv("TMPDIR");
    const std::string saved = before ? before : "";
    ::setenv("TMPDIR", dir, 1);
    bool measured = best_times(size, 1000, 4000, small, large);
    if (before) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
    ::rmdir(dir);
    if (measured)
        std::printf("memory file system: 4000 callers %.3f s against 1000 callers %.3f s: ratio %.2f "
                    "(beside the mark: the daemon without the disk)\n",
                    large, small, large / small);
}

}  // namespace

int main(int argc, char** argv)
{
    // The callers in this process need a descriptor per session too.
    vornd::bench::raise_descriptor_limit();
    if (argc > 1 && std::string(argv[1]) == "scale") {
        run_scale(argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 20000);
        return 0;
    }
    int n = argc > 1 ? std::atoi(argv[1]) : 1000;
    size_t size = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 20000;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 2;
    run_rounds(n, size, rounds);
    return 0;
}
