// SPDX-License-Identifier: GPL-2.0-or-later
// The packaged request processor on a large file area: 100,000 files in 100 public
// directories. Times whole runs of vornd-freq, as the daemon starts it (the program
// started, the configuration and the information file read, the request answered and
// the response list written), with the index built from scratch and with the index
// cached, and prints the medians beside their marks.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int dirs = 100;
constexpr int files_per_dir = 1000;

void spit(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// One run of the processor; its time in milliseconds, or -1 when it failed.
double run_once(const std::string& config, const std::string& srif)
{
    std::string program = VORND_FREQ_BINARY;
    std::vector<char*> argv{program.data(), const_cast<char*>("-c"),
                            const_cast<char*>(config.c_str()), const_cast<char*>(srif.c_str()),
                            nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main()
{
    char templ[] = "/tmp/vornd-bench-freq-XXXXXX";
    if (!mkdtemp(templ)) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string root = templ;
    std::string config = "cache " + root + "/cache\nnever *.bak\n";
    utimbuf old_times{1704153600, 1704153600};
    for (int d = 0; d < dirs; ++d) {
        char dir[64];
        std::snprintf(dir, sizeof dir, "/area%03d", d);
        std::filesystem::create_directories(root + dir);
        for (int f = 0; f < files_per_dir; ++f) {
            char name[64];
            std::snprintf(name, sizeof name, "/F%03d%04d.ZIP", d, f);
            spit(root + dir + name, "x");
        }
        // Unchanged for a while, so that a cached index is trusted.
        ::utime((root + dir).c_str(), &old_times);
        config += "public " + root + dir + "\n";
    }
    config += "limit unprotected files 10 bytes 10M\n";
    spit(root + "/freq.conf", config);
    spit(root + "/in.req", "f0500500.zip\r\nF0990*.ZIP\r\nmissing.zip\r\n");
    spit(root + "/in.srf", "AKA 2:5020/1@fidonet\nBaud 115200\nRequestList " + root +
                               "/in.req\nResponseList " + root + "/out.rsp\nRemoteStatus UNPROTECTED\n");

    std::vector<double> scratch, cached;
    for (int round = 0; round < 3; ++round) {
        std::filesystem::remove_all(root + "/cache");
        scratch.push_back(run_once(root + "/freq.conf", root + "/in.srf"));
        for (int i = 0; i < 5; ++i) cached.push_back(run_once(root + "/freq.conf", root + "/in.srf"));
    }
    std::ifstream rsp(root + "/out.rsp");
    int lines = 0;
    for (std::string line; std::getline(rsp, line);) ++lines;
    bool failed = std::count(scratch.begin(), scratch.end(), -1.0) + std::count(cached.begin(), cached.end(), -1.0) > 0;
    std::printf("freq request against %d files in %d directories, index built from scratch: "
                "%.1f ms median of %zu (mark 2000 ms at most)%s\n",
                dirs * files_per_dir, dirs, median(scratch), scratch.size(), failed ? " FAILED RUNS" : "");
    std::printf("freq request against %d files in %d directories, index cached: "
                "%.1f ms median of %zu, worst %.1f ms (mark 50 ms at most); response lines %d (11 expected)\n",
                dirs * files_per_dir, dirs, median(cached), cached.size(),
                *std::max_element(cached.begin(), cached.end()), lines);
    std::filesystem::remove_all(root);
    return failed ? 1 : 0;
}
