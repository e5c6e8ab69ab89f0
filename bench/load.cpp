// One daemon with maxservers 1,000 and 1,000 concurrent callers, each delivering
// three files, one of them resuming a partial left by an earlier interrupted session.
// Prints the wall time of the delivering round, files per second, failures, losses,
// duplicates, the daemon's peak memory and threads, and its descriptors before and
// after.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "../tests/e2e/load_plan.h"

namespace {

using namespace vornd::e2e;

void run_round(int n, size_t size)
{
    node daemon("2:5020/1@fidonet", "Load");
    daemon.add_extra(load_config(n) + "loglevel 2\n");
    if (!daemon.start_listening({"-s"})) {
        std::printf("N=%d: the daemon did not start\n", n);
        return;
    }
    load_figures f = run_load(daemon, n, size);
    bool alive = daemon.running();
    exit_result end = daemon.stop(SIGTERM);
    std::printf("N=%d sessions, %d files of ~%zu bytes: wall %.3f s, %.1f files/s, "
                "failed sessions %d, files lost %d, duplicates %d, corrupt %d, resumed %d, "
                "busy flags left %zu, partials left %zu, descriptors %d before / %d after, "
                "daemon peak RSS %ld KiB, peak threads %d, daemon %s, exit status %d\n",
                n, f.files_expected, size, f.wall_seconds,
                (f.files_arrived) / (f.wall_seconds > 0 ? f.wall_seconds : 1), f.failed_sessions,
                f.files_lost, f.duplicates, f.corrupt, f.resumed, f.busy_flags_left,
                f.partials_left, f.fds_before, f.fds_after, f.peak_kib, f.peak_threads,
                alive ? "alive" : "DEAD", end.status);
    if (!f.first_error.empty()) std::printf("  first failure: %s\n", f.first_error.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    // The callers in this process need a descriptor per session too.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    int n = argc > 1 ? std::atoi(argv[1]) : 1000;
    size_t size = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 20000;
    run_round(n, size);
    return 0;
}
