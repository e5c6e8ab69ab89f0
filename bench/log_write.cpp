// SPDX-License-Identifier: GPL-2.0-or-later
// Writes log lines from 1 and from 8 threads to a file (opened and closed for every
// line) and drops lines through nolog masks, and prints the lines per second of each.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/log.h"
#include "runtime/threads.h"

using namespace vornd;

namespace {

double lines_per_second(int threads, int lines_each) {
    process_event done{"bench-done"};
    done.create();
    std::atomic<int> left{threads};
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t)
        branch([&] {
            for (int i = 0; i < lines_each; ++i) write_log(4, "sending %s (%d bytes)", "0139000a.pkt", i);
            if (--left == 0) done.signal();
        });
    while (done.wait(60) != 0) {
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return threads * lines_each / took.count();
}

}  // namespace

int main() {
    char dir_template[] = "/tmp/vornd-bench-log-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string path = dir + "/vornd.log";
    create_process_locks();

    set_log_params(4, 0, path, {});
    std::printf("file, 1 thread:    %10.0f lines/s\n", lines_per_second(1, 20000));
    std::printf("file, 8 threads:   %10.0f lines/s\n", lines_per_second(8, 5000));

    std::vector<std::string> masks;
    for (int i = 0; i < 20; ++i) masks.push_back("*mask" + std::to_string(i) + "*");
    masks.push_back("sending*");
    set_log_params(4, 0, path, masks);
    std::printf("dropped by the 21st of 21 nolog masks, 8 threads: %10.0f lines/s\n", lines_per_second(8, 50000));

    unlink(path.c_str());
    rmdir(dir.c_str());
    return 0;
}
