// SPDX-License-Identifier: GPL-2.0-or-later
// What starting an event's command costs: run_command on "true" waited for, and
// detached ("@@", which forks twice), against std::system("true") as the baseline
// (the C library's spawn of the same shell line), with the daemon small and with
// 256 MiB resident (fork copies the page tables of what is resident).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "events/run_command.h"
#include "log/log.h"
#include "runtime/threads.h"

using namespace vornd;

namespace {

constexpr int rounds = 200;

template <typename F>
double micros_per_call(F&& call)
{
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) call();
    auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(end - start).count() / rounds;
}

void report(const char* resident)
{
    double waited = micros_per_call([] { run_command("true"); });
    double detached = micros_per_call([] { run_command("@@true"); });
    double baseline = micros_per_call([] {
        if (std::system("true") != 0) std::exit(1);
    });
    std::printf("command start, %s: waited %7.1f us, detached %7.1f us per command "
                "(baseline std::system %7.1f us, x%.2f waited)\n",
                resident, waited, detached, baseline, waited / baseline);
}

}  // namespace

int main()
{
    create_process_locks();
    set_log_params(0, 0, "", {});
    report("small process");
    std::vector<char> ballast(256u << 20);
    std::memset(ballast.data(), 1, ballast.size());
    report("256 MiB resident");
    return ballast[12345] == 1 ? 0 : 1;
}
