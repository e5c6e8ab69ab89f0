// SPDX-License-Identifier: GPL-2.0-or-later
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
    // A missing or unreadable value gives 0, which raise_descriptor_limit takes as no known
    // ceiling.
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
    const rlim_t ceiling = kernel_descriptor_ceiling();
    if (lim.rlim_cur == RLIM_INFINITY) return LONG_MAX;
    // A privileged daemon lifts the hard limit to the kernel's ceiling as well; an
    // unprivileged one is refused that and stays within its hard limit.
    if (ceiling != 0 && lim.rlim_max != RLIM_INFINITY && lim.rlim_max < ceiling) {
        // Soft and hard limit go up together. With limits of 1024 and 4096 and a ceiling of
        // 1048576, success returns 1048576; a refusal is not reported in `failure`, and the code
        // below goes on to try 4096.
        rlimit lifted{ceiling, ceiling};
        if (setrlimit(RLIMIT_NOFILE, &lifted) == 0) return static_cast<long>(ceiling);
    }
    rlim_t want = lim.rlim_max;
    if (want == RLIM_INFINITY) {
        // With an unlimited hard limit and no known ceiling there is no number to aim for, so the
        // soft limit stays.
        if (ceiling == 0) return static_cast<long>(lim.rlim_cur);
        want = ceiling;
    }
    if (lim.rlim_cur >= want) return static_cast<long>(lim.rlim_cur);
    // The hard limit is passed back unchanged, because an unprivileged process that lowers it
    // cannot raise it again.
    rlimit raised{want, lim.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        failure = "setrlimit(RLIMIT_NOFILE, " + std::to_string(static_cast<unsigned long long>(want)) +
                  "): " + system_error_text(errno);
        // The old limit is still in force, so the result is not -1. A caller learns of this
        // failure only from the text in `failure`.
        return static_cast<long>(lim.rlim_cur);
    }
    return static_cast<long>(want);
}

long descriptor_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
    // RLIM_INFINITY and values too large for a long both come out as LONG_MAX, so a negative
    // result can only mean failure.
    if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > static_cast<rlim_t>(LONG_MAX)) return LONG_MAX;
    return static_cast<long>(lim.rlim_cur);
}

int open_descriptor_count() {
    dir_reader listing("/proc/self/fd");
    if (!listing.ok()) return -1;
    int count = 0;
    for (dir_reader::entry e; listing.next(e);) ++count;
    // The listing is still open while it is read and so appears in its own count: with 5 others
    // open it counts 6 and gives 5.
    return count - 1;  // the listing's own descriptor
}

long raise_thread_limit(std::string& failure) {
    failure.clear();
    rlimit lim{};
    if (getrlimit(RLIMIT_NPROC, &lim) != 0) {
        failure = std::string("getrlimit(RLIMIT_NPROC): ") + system_error_text(errno);
        return -1;
    }
    if (lim.rlim_cur == RLIM_INFINITY) return LONG_MAX;
    // Nothing to raise. This also keeps setrlimit from being called without need.
    if (lim.rlim_cur >= lim.rlim_max) return static_cast<long>(lim.rlim_cur);
    // An unlimited hard limit is a valid value to ask for here, so unlike the descriptor limit
    // this one needs no ceiling from the kernel.
    rlimit raised{lim.rlim_max, lim.rlim_max};
    if (setrlimit(RLIMIT_NPROC, &raised) != 0) {
        failure = "setrlimit(RLIMIT_NPROC, " + std::to_string(static_cast<unsigned long long>(lim.rlim_max)) +
                  "): " + system_error_text(errno);
        return static_cast<long>(lim.rlim_cur);
    }
    // RLIM_INFINITY does not fit a long and is reported as LONG_MAX.
    return lim.rlim_max == RLIM_INFINITY ? LONG_MAX : static_cast<long>(lim.rlim_max);
}

}  // namespace vornd
