#include "host/limits.h"

#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "host/files.h"
#include "host/errors.h"

namespace vornd {

namespace {

// The most descriptors a process may ever have here (fs.nr_open), or 0 if unknown.
rlim_t kernel_descriptor_ceiling() {
    unique_file in = open_stream("/proc/sys/fs/nr_open", "r");
    unsigned long long value = 0;
    if (in && std::fscanf(in.get(), "%llu", &value) == 1) return static_cast<rlim_t>(value);
    return 0;
}

}  // namespace

long raise_descriptor_limit(std::string& failure) {
    failure.clear();
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        failure = std::string("getrlimit(RLIMIT_NOFILE): ") + system_error_text(errno);
        return -1;
    }
    rlim_t want = lim.rlim_max;
    if (want == RLIM_INFINITY) {
        const rlim_t ceiling = kernel_descriptor_ceiling();
        if (ceiling == 0) return static_cast<long>(lim.rlim_cur);
        want = ceiling;
    }
    if (lim.rlim_cur == RLIM_INFINITY) return LONG_MAX;
    if (lim.rlim_cur >= want) return static_cast<long>(lim.rlim_cur);
    rlimit raised{want, lim.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        failure = "setrlimit(RLIMIT_NOFILE, " + std::to_string(static_cast<unsigned long long>(want)) +
                  "): " + system_error_text(errno);
        return static_cast<long>(lim.rlim_cur);
    }
    return static_cast<long>(want);
}

}  // namespace vornd
