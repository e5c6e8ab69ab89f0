// SPDX-License-Identifier: GPL-2.0-or-later
// Many callers at once against one daemon, each delivering three files of which one
// resumes a partial left by an earlier, interrupted session. Shared by the load test
// and the load benchmark; header-only.
#pragma once
#include <atomic>
#include <map>
#include <thread>

#include "support/vornp_client.h"

namespace vornd::e2e {

struct load_figures {
    int sessions = 0;
    int files_expected = 0;
    int files_arrived = 0;        // distinct expected files found byte-identical
    int files_lost = 0;
    int duplicates = 0;           // extra files in the inbounds
    int corrupt = 0;              // expected name, other bytes
    int failed_sessions = 0;
    int resumed = 0;
    double wall_seconds = 0;
    long peak_kib = 0;
    long rss_before_kib = 0;      // resident memory of the idle daemon before the load
    long rss_after_kib = 0;       // and after it
    int peak_threads = 0;
    int threads_before = 0;       // the idle daemon's threads before the load
    int threads_after = 0;        // and after it
    int fds_before = 0;
    int fds_after = 0;
    size_t busy_flags_left = 0;
    size_t partials_left = 0;
    std::string first_error;
};

// A caller waits for each answer as long as the daemon waits for the caller (the
// `timeout` of load_config), less a margin: with thousands of sessions sharing the
// machine, one session's next answer can take longer than the usual 30 seconds.
constexpr std::chrono::seconds load_step_limit{110};

// The last 20,000 bytes of a log, for a failure's message.
inline std::string tail_of(const std::string& text)
{
    return text.size() > 20000 ? text.substr(text.size() - 20000) : text;
}

inline std::string load_address(int i) { return "2:5021/" + std::to_string(i + 1) + "@fidonet"; }

inline std::vector<outgoing_file> load_files(int i, size_t size, int round = 0)
{
    char base[32];
    std::snprintf(base, sizeof base, "r%dc%04d", round, i);
    std::vector<outgoing_file> files(3);
    const char* ext[3] = {"a.dat", "b.dat", "c.dat"};
    for (int k = 0; k < 3; ++k) {
        files[k].name = std::string(base) + ext[k];
        files[k].data = file_content(i, k, size + static_cast<size_t>(k) * 777);
        files[k].time = 1700000000u + static_cast<uint32_t>(i) * 2;
    }
    files[2].expect_resume = true;
    return files;
}

// Runs `n` concurrent callers per phase against `daemon` (already listening): first
// each leaves half of its third file behind, then each delivers all three. Each
// `round` has file names of its own; the check covers the files of all rounds so far.
inline load_figures run_load(node& daemon, int n, size_t size, int round = 0)
{
    load_figures fig;
    fig.sessions = n;
    fig.files_expected = 3 * n * (round + 1);
    fig.fds_before = open_descriptors(daemon.pid());
    fig.rss_before_kib = process_figures(daemon.pid()).rss_kib;
    fig.threads_before = process_figures(daemon.pid()).threads;

    std::atomic<bool> sampling{true};
    std::atomic<int> max_threads{0};
    std::thread sampler([&] {
        while (sampling) {
            int t = process_figures(daemon.pid()).threads;
            if (t > max_threads) max_threads = t;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto run_all = [&](auto make_plan, std::vector<session_result>& results) {
        std::vector<std::thread> callers;
        callers.reserve(n);
        for (int i = 0; i < n; ++i)
            callers.emplace_back([&, i] { results[i] = run_session(daemon.port(), make_plan(i)); });
        for (auto& t : callers) t.join();
    };

    // Phase 1: interrupted sessions that leave a partial of the third file.
    std::vector<session_result> first(n);
    run_all([&](int i) {
        session_plan p;
        p.address = load_address(i);
        p.step_limit = load_step_limit;
        auto files = load_files(i, size, round);
        outgoing_file cut = files[2];
        cut.expect_resume = false;
        cut.cut_after = cut.data.size() / 2;
        p.files = {cut};
        return p;
    }, first);
    // Each interrupted session has ended on the daemon's side, and given back its busy
    // flag, before the next phase: a caller of the next phase would otherwise find its
    // address busy. Thousands of sessions on a shared machine take their time.
    wait_until([&] {
        return daemon.log_count(", failed, S/R:") >= n * (round + 1) &&
               daemon.outbound_files(".bsy").empty();
    }, std::chrono::seconds(60 + n / 20));

    // Phase 2: the measured load.
    std::vector<session_result> second(n);
    auto start = steady::now();
    run_all([&](int i) {
        session_plan p;
        p.address = load_address(i);
        p.step_limit = load_step_limit;
        p.files = load_files(i, size, round);
        return p;
    }, second);
    fig.wall_seconds = std::chrono::duration<double>(steady::now() - start).count();

    for (const auto& r : second) {
        if (!r.finished || r.confirmed != 3) {
            ++fig.failed_sessions;
            if (fig.first_error.empty()) fig.first_error = r.error;
        }
        fig.resumed += r.resumed;
    }
    // The daemon's side of the last sessions ends shortly after the callers'.
    wait_until([&] { return open_descriptors(daemon.pid()) <= fig.fds_before; }, std::chrono::seconds(30));
    fig.fds_after = open_descriptors(daemon.pid());
    sampling = false;
    sampler.join();
    proc_figures pf = process_figures(daemon.pid());
    fig.peak_kib = pf.peak_kib;
    fig.rss_after_kib = pf.rss_kib;
    fig.peak_threads = max_threads;
    wait_until([&] { return process_figures(daemon.pid()).threads <= fig.threads_before; },
               std::chrono::seconds(30));
    fig.threads_after = process_figures(daemon.pid()).threads;

    std::map<std::string, std::string> expected;
    for (int r = 0; r <= round; ++r)
        for (int i = 0; i < n; ++i)
            for (auto& f : load_files(i, size, r)) expected[f.name] = f.data;
    std::map<std::string, int> seen;
    for (const char* dir : {"in", "in-insecure"})
        for (auto& [name, bytes] : files_under(daemon.path(dir))) {
            auto it = expected.find(name);
            if (it == expected.end()) {
                ++fig.duplicates;
                continue;
            }
            if (++seen[name] > 1) ++fig.duplicates;
            else if (bytes != it->second) ++fig.corrupt;
            else ++fig.files_arrived;
        }
    fig.files_lost = fig.files_expected - fig.files_arrived - fig.corrupt;
    fig.busy_flags_left = daemon.outbound_files(".bsy").size() + daemon.outbound_files(".csy").size();
    fig.partials_left = files_under(daemon.path("tmp")).size();
    return fig;
}

inline std::string load_config(int maxservers)
{
    return "maxservers " + std::to_string(maxservers) + "\nloglevel 3\ntimeout 120\n";
}

}  // namespace vornd::e2e
