// SPDX-License-Identifier: GPL-2.0-or-later
// The status listener under load: the load benchmark's daemon (maxservers 1,000) with
// its status listener on and 1,000 sessions running, each logged in and in the middle
// of a file, while /metrics and /status.json are fetched 20 times each (one fetch every
// 50 ms, a new connection each). Prints the sessions the daemon reported running, and
// the median and worst time of each path from connect to the answer's end, beside the
// mark. Arguments: sessions (1,000), fetches per path (20).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/http_client.h"
#include "support/load_plan.h"
#include "support/process_room.h"

namespace {

using namespace vornd::e2e;

// A caller that logs in, announces a file of 1 MiB and sends its first 64 KiB, then
// waits for `go_home` before it hangs up. `ready` counts those in the middle of a file.
void hold_a_session(int port, int i, std::atomic<int>& ready, std::atomic<int>& failed,
                    std::mutex& m, std::condition_variable& cv, const bool& go_home)
{
    raw_peer peer;
    session_plan plan;
    plan.address = load_address(i);
    plan.step_limit = load_step_limit;
    std::string challenge, error;
    bool ok = peer.connect(port) && read_opening(peer, challenge, error, plan.step_limit) &&
              peer.send_message(M_NUL, "SYS raw caller") && peer.send_message(M_ADR, plan.address) &&
              peer.send_message(M_PWD, "-");
    frame f;
    while (ok) {
        if (!peer.read_frame(f, plan.step_limit)) ok = false;
        else if (f.command && f.type == M_OK) break;
        else if (f.command && (f.type == M_ERR || f.type == M_BSY)) ok = false;
    }
    outgoing_file file{"held" + std::to_string(i) + ".dat", file_content(i, 0, 1 << 20), 1700000000u};
    ok = ok && peer.send_message(M_FILE, file_words(file, 0));
    for (size_t at = 0; ok && at < 65536; at += 4096) ok = peer.send_bytes(data_frame(file.data.data() + at, 4096));
    ++(ok ? ready : failed);
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return go_home; });
}

struct latency {
    double median_ms = 0, worst_ms = 0;
    int failed = 0;
};

latency fetch_times(int port, const std::string& path, int fetches)
{
    std::vector<double> ms;
    latency l;
    for (int i = 0; i < fetches; ++i) {
        auto from = steady::now();
        http_answer a = http_get(port, path);
        ms.push_back(std::chrono::duration<double, std::milli>(steady::now() - from).count());
        if (a.status != 200) ++l.failed;
        std::this_thread::sleep_for(50ms);
    }
    std::sort(ms.begin(), ms.end());
    l.median_ms = ms[ms.size() / 2];
    l.worst_ms = ms.back();
    return l;
}

// The sessions the daemon reports running, from its metrics; -1 without an answer.
long sessions_running(int port)
{
    http_answer a = http_get(port, "/metrics");
    if (a.status != 200) return -1;
    long total = 0;
    std::istringstream lines(a.body);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("vornd_sessions_running", 0) == 0)
            total += std::atol(line.c_str() + line.rfind(' ') + 1);
    return total;
}

}  // namespace

int main(int argc, char** argv)
{
    const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int fetches = argc > 2 ? std::atoi(argv[2]) : 20;
    vornd::bench::raise_descriptor_limit();
    node daemon("2:5020/1@fidonet", "Load");
    const int status_port = free_port();
    daemon.add_extra(load_config(n) + "loglevel 2\nstatus-listen 127.0.0.1:" + std::to_string(status_port) + "\n");
    if (!daemon.start_listening({"-s"})) {
        std::printf("the daemon did not start\n");
        return 1;
    }
    // Idle figures first, for comparison.
    const latency idle_metrics = fetch_times(status_port, "/metrics", fetches);
    const latency idle_json = fetch_times(status_port, "/status.json", fetches);

    std::atomic<int> ready{0}, failed{0};
    std::mutex m;
    std::condition_variable cv;
    bool go_home = false;
    std::vector<std::thread> callers;
    callers.reserve(n);
    for (int i = 0; i < n; ++i)
        callers.emplace_back(hold_a_session, daemon.port(), i, std::ref(ready), std::ref(failed),
                             std::ref(m), std::ref(cv), std::cref(go_home));
    wait_until([&] { return ready + failed >= n; }, std::chrono::seconds(120 + n / 10));
    // The daemon's side has the data of every file before it is measured.
    wait_until([&] { return sessions_running(status_port) >= ready; }, 60s);
    const long running_before = sessions_running(status_port);
    const latency metrics = fetch_times(status_port, "/metrics", fetches);
    const latency json = fetch_times(status_port, "/status.json", fetches);
    const long running_after = sessions_running(status_port);
    {
        std::lock_guard<std::mutex> lock(m);
        go_home = true;
    }
    cv.notify_all();
    for (auto& t : callers) t.join();

    auto line = [&](const char* path, const latency& l, const latency& idle) {
        const bool met = l.worst_ms <= 20 && l.failed == 0;
        std::printf("%s with %ld sessions running: median %.2f ms, worst %.2f ms of %d fetches (mark 20 ms "
                    "at most)%s; idle daemon median %.2f ms, worst %.2f ms; failed fetches %d\n",
                    path, running_before, l.median_ms, l.worst_ms, fetches, met ? "" : " ABOVE MARK",
                    idle.median_ms, idle.worst_ms, l.failed);
    };
    line("/metrics", metrics, idle_metrics);
    line("/status.json", json, idle_json);
    std::printf("callers in the middle of a file %d, failed %d; sessions running by the metrics %ld before "
                "and %ld after the fetches; daemon exit status %d\n",
                ready.load(), failed.load(), running_before, running_after, daemon.stop(SIGTERM).status);
    return 0;
}
