// SPDX-License-Identifier: GPL-2.0-or-later
// vornd-queue on a large outbound: 10,000 nodes with node lines, ten files each
// (netmail of five flavours, three flow files, a request and a try file), 100,000
// files in all, listed as a table and as JSON, against find(1) listing the same tree
// with each file's size and time (what the table needs of every file). Warm cache, the
// best of five runs of each; prints the times and their ratio beside the mark.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/daemon_fixture.h"

using namespace vornd::e2e;

namespace {

double best_seconds(const std::string& command, int runs = 5)
{
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        auto from = steady::now();
        int rc = std::system(command.c_str());
        double s = std::chrono::duration<double>(steady::now() - from).count();
        if (rc != 0) std::fprintf(stderr, "%s: exit %d\n", command.c_str(), rc);
        best = std::min(best, s);
    }
    return best;
}

}  // namespace

int main()
{
    constexpr int nodes = 10000;
    node n("2:5020/1@fidonet");
    std::string lines;
    const char* exts[] = {"out", "cut", "hut", "dut", "iut", "flo", "clo", "hlo", "req", "try"};
    for (int i = 1; i <= nodes; ++i) {
        lines += "node 2:5020/" + std::to_string(i) + " - -\n";
        char base[32];
        std::snprintf(base, sizeof base, "out/139c%04x.", i);
        for (const char* ext : exts) {
            std::string path = n.path(std::string(base) + ext);
            std::string content = ext[1] == 'l' ? "" : std::string(std::string(ext) == "try" ? 5 : 60, 'x');
            if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
                std::fwrite(content.data(), 1, content.size(), f);
                std::fclose(f);
            }
        }
    }
    n.set_extra(lines);
    n.write_config();
    const std::string tool = std::string(VORND_QUEUE_BINARY) + " -c " + n.config_path();
    const std::string find = "find " + n.path("out") + " -printf '%p %s %T@\\n' > /dev/null";
    best_seconds(find, 1);  // the tree into the cache
    const double find_s = best_seconds(find);
    const double table_s = best_seconds(tool + " > /dev/null");
    const double json_s = best_seconds(tool + " --json > /dev/null");
    const double find_names_s = best_seconds("find " + n.path("out") + " > /dev/null");
    std::printf("vornd-queue on %d files for %d nodes: table %.3f s, --json %.3f s; find with sizes "
                "and times %.3f s (names only %.3f s); ratio table/find %.2f, json/find %.2f "
                "(mark 2.00 at most)\n",
                nodes * 10, nodes, table_s, json_s, find_s, find_names_s, table_s / find_s, json_s / find_s);
    return 0;
}
