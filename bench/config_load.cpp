// SPDX-License-Identifier: GPL-2.0-or-later
// Loads generated configurations of 5,000 and 50,000 nodes (node lines plus a password
// file for every tenth node) and prints the load times and their ratio. Loading should
// grow with the number of nodes, so the ratio should stay near 10.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config_set.h"
#include "log/log.h"
#include "runtime/threads.h"

using namespace vornd;

namespace {

std::string write_config(const std::string& dir, int nodes) {
    std::string conf = dir + "/nodes" + std::to_string(nodes) + ".conf";
    std::string pw = dir + "/passwords" + std::to_string(nodes);
    std::ofstream out(conf);
    out << "sysname \"Bench\"\nsysop Bench\nlocation Here\nnodeinfo TCP\n"
        << "domain fidonet " << dir << "/outbound 2\naddress 2:5020/1\ninbound " << dir << "\n"
        << "defnode * -md\npasswords " << pw << "\n";
    std::ofstream pwf(pw);
    for (int i = 0; i < nodes; ++i) {
        // Spread over nets so that the addresses do not arrive in sorted order.
        int net = 1 + (i * 7919) % 997;
        int node = i / 997 + 1;
        out << "node 2:" << net << "/" << node << " host" << i << ".example:24554 pw" << i << " c -nr\n";
        if (i % 10 == 0) pwf << "password 2:" << net << "/" << node << " other" << i << "\n";
    }
    return conf;
}

double load_seconds(const std::string& conf) {
    auto start = std::chrono::steady_clock::now();
    config_set* cfg = read_config(conf);
    auto end = std::chrono::steady_clock::now();
    if (!cfg) {
        std::fprintf(stderr, "load of %s failed\n", conf.c_str());
        std::exit(1);
    }
    delete cfg;
    return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main() {
    create_process_locks();
    set_log_params(1, 1, "", {});
    char templ[] = "/tmp/vornd-bench-XXXXXX";
    if (!::mkdtemp(templ)) return 1;
    std::string dir = templ;

    std::string small = write_config(dir, 5000);
    std::string large = write_config(dir, 50000);
    load_seconds(small);  // warm the file cache
    double t_small = load_seconds(small);
    double t_large = load_seconds(large);
    std::printf("config load  5000 nodes: %8.3f ms\n", t_small * 1000);
    std::printf("config load 50000 nodes: %8.3f ms\n", t_large * 1000);
    std::printf("ratio 50000/5000: %.2f (linear would be 10)\n", t_large / t_small);

    std::filesystem::remove_all(dir);
    return 0;
}
