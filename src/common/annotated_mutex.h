// SPDX-License-Identifier: GPL-2.0-or-later
// A plain (not recursive) mutex that clang's thread-safety analysis knows, for the
// tables that a leaf lock guards: data names it in GUARDED_BY, and mutex_hold holds it
// for a scope. std::mutex and std::lock_guard carry no capability attributes, so data
// behind them cannot be checked; use these instead wherever the analysis should see it.
//
// Threads: any. Errors: as std::mutex (a failed lock throws std::system_error, which
// ends the process). Lifetime: the mutex must outlive every hold of it.
#pragma once
#include <mutex>

#include "common/thread_annotations.h"

namespace vornd {

class CAPABILITY("mutex") annotated_mutex {
public:
    annotated_mutex() = default;
    annotated_mutex(const annotated_mutex&) = delete;
    annotated_mutex& operator=(const annotated_mutex&) = delete;

    // The bodies call the unannotated std::mutex; the annotations on them are what the
    // analysis checks callers against.
    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Holds an annotated_mutex from construction to the end of the scope.
class SCOPED_CAPABILITY mutex_hold {
public:
    explicit mutex_hold(annotated_mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~mutex_hold() RELEASE() { mutex_.unlock(); }
    mutex_hold(const mutex_hold&) = delete;
    mutex_hold& operator=(const mutex_hold&) = delete;

private:
    annotated_mutex& mutex_;
};

}  // namespace vornd
