// SPDX-License-Identifier: GPL-2.0-or-later
// N callers at once against one daemon, each running the opening, the login without
// a password and an empty batch. Prints the wall time, sessions per second, how far
// the sessions got, and the daemon's peak memory and thread count.
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/daemon_fixture.h"
#include "support/process_room.h"

namespace {

using namespace vornd::e2e;

// How far one caller got.
enum stage { none, connected, greeted, logged_in, finished };

stage run_caller(int port, int index)
{
    raw_peer peer;
    if (!peer.connect(port)) return none;
    frame f;
    bool got_greeting = false;
    // The daemon's opening ends with its M_ADR.
    while (peer.read_frame(f, 30s)) {
        if (f.command && f.type == M_NUL) got_greeting = true;
        if (f.command && (f.type == M_ADR || f.type == M_BSY || f.type == M_ERR)) break;
    }
    if (!got_greeting) return connected;
    if (f.type != M_ADR) return greeted;
    if (!peer.login("2:5021/" + std::to_string(index + 1) + "@fidonet", 30s)) return greeted;
    if (!peer.finish_empty_batch(30s)) return logged_in;
    return finished;
}

struct proc_sample {
    long peak_kib = 0;
    int threads = 0;
};

proc_sample read_status(pid_t pid)
{
    proc_sample s;
    std::istringstream lines(slurp("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("VmHWM:", 0) == 0) s.peak_kib = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
    }
    return s;
}

void run_round(int n)
{
    node daemon("2:5020/1@fidonet", "Load");
    daemon.add_extra("maxservers " + std::to_string(n + 10) + "\nloglevel 2\ntimeout 60\n");
    if (!daemon.start_listening({"-s"})) {
        std::printf("N=%d: the daemon did not start\n", n);
        return;
    }
    std::atomic<bool> sampling{true};
    std::atomic<int> max_threads{0};
    std::thread sampler([&] {
        while (sampling) {
            int t = read_status(daemon.pid()).threads;
            if (t > max_threads) max_threads = t;
            std::this_thread::sleep_for(5ms);
        }
    });

    std::vector<stage> results(n, none);
    auto start = steady::now();
    {
        std::vector<std::thread> callers;
        callers.reserve(n);
        for (int i = 0; i < n; ++i)
            callers.emplace_back([&, i] { results[i] = run_caller(daemon.port(), i); });
        for (auto& t : callers) t.join();
    }
    double wall = std::chrono::duration<double>(steady::now() - start).count();
    proc_sample last = read_status(daemon.pid());
    sampling = false;
    sampler.join();
    daemon.stop(SIGTERM);

    int counts[5] = {};
    for (stage s : results) ++counts[s];
    int done = counts[finished];
    std::printf("N=%d: wall %.3f s, %.1f sessions/s, failures %d "
                "(not connected %d, no greeting %d, no login %d, batch unfinished %d), "
                "daemon peak RSS %ld KiB, peak threads %d\n",
                n, wall, done / wall, n - done, counts[none], counts[connected], counts[greeted],
                counts[logged_in], last.peak_kib, max_threads.load());
}

}  // namespace

int main()
{
    // Both sides need a descriptor per session; the daemon inherits the limit.
    vornd::bench::raise_descriptor_limit();
    for (int n : {100, 1000}) run_round(n);
    return 0;
}
