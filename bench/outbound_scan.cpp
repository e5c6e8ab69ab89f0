// SPDX-License-Identifier: GPL-2.0-or-later
// Builds an outbound of ten files for each of N nodes (netmail, flow files and a
// request, in two zones), then times a mark-mode scan of the whole tree, a queue-mode
// scan of it, a session's queue sort of every entry, and the choice of every node to
// call in turn (each choice walks the node table, so the average grows with N).
// Prints the times for 1,000 nodes (10,000 files) and for 10,000 nodes (100,000 files).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config_set.h"
#include "config/nodes.h"
#include "outbound/names.h"
#include "outbound/scan.h"
#include "outbound/queue.h"
#include "outbound/marks.h"

using namespace vornd;

namespace {

const char* const extensions[] = {".out", ".cut", ".dut", ".hut", ".iut",
                                  ".flo", ".clo", ".dlo", ".hlo", ".req"};

ftn_address address_of(int i) {
    ftn_address a;
    a.domain = "fidonet";
    a.zone = i % 4 == 0 ? 3 : 2;  // a quarter in a foreign zone directory
    a.net = 1 + (i * 7919) % 997;
    a.node = i / 997 + 1;
    a.point = 0;
    return a;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run(int nodes) {
    char templ[] = "/tmp/vornd-bench-XXXXXX";
    if (!mkdtemp(templ)) {
        std::perror("mkdtemp");
        return;
    }
    std::string root = templ;
    config_set cfg;
    std::string error;
    add_domain({"fidonet", root + "/outbound", "2"}, cfg.domains, error);
    std::filesystem::create_directories(root + "/outbound");
    std::filesystem::create_directories(root + "/outbound.003");
    std::vector<ftn_address> addrs;
    for (int i = 0; i < nodes; ++i) {
        ftn_address a = address_of(i);
        node_fields fields;
        fields.hosts = "*";
        add_node(a, fields, cfg)->listed = 1;
        std::string name = outbound_name(a, cfg);
        for (const char* ext : extensions) std::ofstream(name + ext);
        addrs.push_back(a);
    }

    auto start = std::chrono::steady_clock::now();
    scan_outbound(mark_mode, cfg);
    double mark_scan = seconds_since(start);

    start = std::chrono::steady_clock::now();
    int called = 0;
    while (next_node_to_call(cfg, true)) ++called;
    double choose = seconds_since(start);

    ftn_queue queue;
    start = std::chrono::steady_clock::now();
    scan_outbound(&queue, cfg);
    double queue_scan = seconds_since(start);

    // A session that presents a few addresses; the rest of the queue keeps its place.
    std::vector<ftn_address> remotes(addrs.begin() + nodes / 2, addrs.begin() + nodes / 2 + 5);
    start = std::chrono::steady_clock::now();
    queue_sort(queue, remotes, cfg);
    double sort = seconds_since(start);

    std::printf("%6d nodes, %7zu files: mark scan %7.1f ms, queue scan %7.1f ms, "
                "sort %6.1f ms, next node %6.3f ms a call (%d calls)\n",
                nodes, queue.size(), mark_scan * 1e3, queue_scan * 1e3, sort * 1e3,
                choose * 1e3 / (called ? called : 1), called);
    std::filesystem::remove_all(root);
}

}  // namespace

int main() {
    run(1000);
    run(10000);
    return 0;
}
