// SPDX-License-Identifier: GPL-2.0-or-later
// What the status listener costs a session: one file of 512 MiB (or the MiB given as
// the first argument) sent between two real daemons over loopback, the receiver with
// its status listener on, in three ways taken in turn, nine times each (or the rounds
// given as the second argument), in the same run:
//  - nobody asks for the status;
//  - a status client fetches /metrics and / every 100 ms during the session;
//  - hostile status clients during the session: 1,000 connections held open that send
//    half a request line and come back 100 ms after the listener drops them, one that
//    sends a byte a second, and a 1 MiB request line every 100 ms.
// Prints the median wall time of each way, its throughput and its ratio to the quiet
// one (throughput with the clients over throughput without) beside the mark; beside
// them the best runs' times, their ratio and the receiving daemon's CPU seconds in
// them. A session of 512 MiB lasts about a second here, so the machine's other work
// moves single runs by a fifth either way: the medians of several runs are steadier
// than the best of them. With $TMPDIR on a memory file system
// the disk's variance stays out of the figures.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/http_client.h"
#include "support/process_room.h"
#include "support/two_daemons.h"

namespace {

using namespace vornd::e2e;
using namespace vornd::bench;

enum class company { none, watcher, hostile };

// Fetches /metrics and / every 100 ms until `stop`; counts the answers with status 200.
void watch(int port, const std::atomic<bool>& stop, std::atomic<int>& answered)
{
    while (!stop) {
        auto next = steady::now() + 100ms;
        if (http_get(port, "/metrics").status == 200) ++answered;
        if (http_get(port, "/").status == 200) ++answered;
        std::this_thread::sleep_until(next);
    }
}

// 1,000 connections sending half a request line, each reopened 100 ms after the
// listener closed it; one client sending a byte a second; until `stop`.
void crowd(int port, const std::atomic<bool>& stop, std::atomic<int>& opened)
{
    constexpr int clients = 1000;
    std::vector<int> fds(clients, -1);
    std::vector<steady::time_point> due(clients, steady::now());
    int slow = begin_connect(port);
    auto next_byte = steady::now();
    const std::string half = "GET /metrics HTTP/1.1\r\nHost: 127.0";
    std::vector<pollfd> polls;
    std::vector<int> which;
    while (!stop) {
        auto now = steady::now();
        for (int i = 0; i < clients; ++i)
            if (fds[i] < 0 && now >= due[i] && (fds[i] = begin_connect(port)) >= 0) {
                ++opened;
                ::send(fds[i], half.data(), half.size(), MSG_NOSIGNAL);  // fails while connecting
            }
        if (slow >= 0 && now >= next_byte) {
            ::send(slow, "G", 1, MSG_NOSIGNAL);
            next_byte = now + 1s;
        }
        polls.clear();
        which.clear();
        for (int i = 0; i < clients; ++i)
            if (fds[i] >= 0) {
                polls.push_back({fds[i], POLLIN, 0});
                which.push_back(i);
            }
        ::poll(polls.data(), polls.size(), 20);
        for (size_t k = 0; k < polls.size(); ++k) {
            if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = ::recv(polls[k].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            ::close(polls[k].fd);
            fds[which[k]] = -1;
            due[which[k]] = steady::now() + 100ms;
        }
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    if (slow >= 0) ::close(slow);
}

// A 1 MiB request line every 100 ms until `stop`.
void huge_lines(int port, const std::atomic<bool>& stop, std::atomic<int>& sent)
{
    const std::string request = "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n";
    while (!stop) {
        auto next = steady::now() + 100ms;
        http_exchange(port, request, 2s);
        ++sent;
        std::this_thread::sleep_until(next);
    }
}

struct run_figures {
    double wall = 1e9;
    bool intact = true;
    int answered = 0;   // status answers (watcher) or connections opened (hostile)
    int huge = 0;       // 1 MiB request lines sent
    double receiver_cpu = 0;
};

run_figures one_run(const std::string& source, const std::string& want, company with, double overhead)
{
    run_figures r;
    node a("2:5020/1@fidonet", "Sender"), b("2:5020/2@fidonet", "Receiver");
    configure_pair(a, b, 32767);
    const int status_port = free_port();
    b.add_extra("status-listen 127.0.0.1:" + std::to_string(status_port) + "\n");
    spit(a.path(outbound_file(2, "flo")), source + "\n");  // plain line: the file stays
    if (!b.start_listening({"-s"})) return {1e9, false};
    if (!wait_until([&] { return http_get(status_port, "/metrics").status == 200; }, 30s)) return {1e9, false};
    ::sync();
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, huge{0};
    std::vector<std::thread> clients;
    if (with == company::watcher) clients.emplace_back(watch, status_port, std::cref(stop), std::ref(answered));
    if (with == company::hostile) {
        clients.emplace_back(crowd, status_port, std::cref(stop), std::ref(answered));
        clients.emplace_back(huge_lines, status_port, std::cref(stop), std::ref(huge));
        std::this_thread::sleep_for(300ms);  // the crowd in place before the session
    }
    session_figures f = one_session(a, b, 1200);
    stop = true;
    for (auto& t : clients) t.join();
    b.stop(SIGTERM);
    std::string name = std::filesystem::path(source).filename().string();
    r.intact = f.ok && crc_of_file(b.path("in-insecure/" + name)) == want;
    r.wall = f.receiver_wall - overhead > 0 ? f.receiver_wall - overhead : f.receiver_wall;
    r.receiver_cpu = f.receiver_cpu;
    r.answered = answered;
    r.huge = huge;
    return r;
}

// The daemon's CPU milliseconds per answer to `path`, idle otherwise: 200 fetches.
double cpu_ms_per_answer(const std::string& path)
{
    node b("2:5020/2@fidonet", "Receiver");
    const int status_port = free_port();
    b.add_extra("loglevel 2\nstatus-listen 127.0.0.1:" + std::to_string(status_port) + "\n");
    if (!b.start_listening({"-s"})) return 0;
    if (!wait_until([&] { return http_get(status_port, path).status == 200; }, 30s)) return 0;
    constexpr int fetches = 200;
    const double before = process_cpu(b.pid());
    for (int i = 0; i < fetches; ++i) http_get(status_port, path);
    const double ms = (process_cpu(b.pid()) - before) * 1e3 / fetches;
    b.stop(SIGTERM);
    return ms;
}

void keep_best(run_figures& best, const run_figures& run)
{
    bool intact = best.intact && run.intact;
    if (run.wall < best.wall) best = run;
    best.intact = intact;
}

}  // namespace

int main(int argc, char** argv)
{
    size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
    if (mib == 0) mib = 512;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
    if (rounds <= 0) rounds = 9;
    vornd::bench::raise_descriptor_limit();
    scratch_dir src;
    std::string source = src.root() + "/big.bin";
    std::string want = make_big_file(source, mib);
    const double overhead = empty_session_seconds(32767);
    run_figures quiet, watched, hostile;
    std::vector<double> quiet_walls, watched_walls, hostile_walls;
    auto take = [&](run_figures& best, std::vector<double>& walls, const run_figures& run) {
        keep_best(best, run);
        walls.push_back(run.wall);
    };
    for (int rep = 0; rep < rounds; ++rep) {
        take(quiet, quiet_walls, one_run(source, want, company::none, overhead));
        take(watched, watched_walls, one_run(source, want, company::watcher, overhead));
        take(hostile, hostile_walls, one_run(source, want, company::hostile, overhead));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double mb = static_cast<double>(mib << 20) / 1e6;
    auto line = [&](const char* what, const run_figures& r, const std::vector<double>& walls, const char* extra) {
        const double best_ratio = quiet.wall / r.wall;
        const double ratio = median(quiet_walls) / median(walls);
        std::printf("%zu MiB session %s: median %.1f MB/s (%.3f s), without status clients %.1f MB/s (%.3f s); "
                    "ratio %.3f (mark 0.98)%s; best runs %.3f s against %.3f s, ratio %.3f; %s; receiver CPU in "
                    "the best runs %.2f s against %.2f s%s\n",
                    mib, what, mb / median(walls), median(walls), mb / median(quiet_walls), median(quiet_walls),
                    ratio, ratio >= 0.98 ? "" : " BELOW MARK", r.wall, quiet.wall, best_ratio,
                    r.intact && quiet.intact ? "received intact" : "RECEIVED NOT INTACT",
                    r.receiver_cpu, quiet.receiver_cpu, extra);
    };
    char extra[160];
    std::snprintf(extra, sizeof extra, "; %d status answers in the best run", watched.answered);
    line("with a status client fetching /metrics and / every 100 ms", watched, watched_walls, extra);
    std::snprintf(extra, sizeof extra, "; %d hostile connections opened, %d 1 MiB request lines in the best run",
                  hostile.answered, hostile.huge);
    line("with 1,000 hostile status clients, a slow one and 1 MiB request lines", hostile, hostile_walls, extra);
    const double page_ms = cpu_ms_per_answer("/"), metrics_ms = cpu_ms_per_answer("/metrics");
    std::printf("an answer costs the daemon %.2f ms of CPU for / and %.2f ms for /metrics (idle daemon, 200 "
                "fetches each): fetching both every 100 ms takes %.1f%% of one core\n",
                page_ms, metrics_ms, (page_ms + metrics_ms) / 100.0 * 100.0);
    std::printf("(%d rounds each; an empty session took %.3f s, taken off each time; files under %s)\n",
                rounds, overhead, std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    return 0;
}
