// SPDX-License-Identifier: GPL-2.0-or-later
#include "runtime/process_locks.h"

#include <time.h>

#include <algorithm>
#include <cerrno>

#include "common/thread_number.h"
#include "log/log.h"

namespace vornd {

// ---- locks

void process_lock::create() {
    // The mutex is initialised statically, so creating only opens the gate that lock() checks; a
    // closed lock can be opened again this way.
    closed_ = false;
    present_ = true;
}

int process_lock::lock() {
    if (!present_) {
        if (!closed_) return -1;
#ifndef NDEBUG
        write_fatal("the %s lock is taken after it was closed", name_);
#else
        write_log(1, "the %s lock is taken after it was closed", name_);
        return -1;
#endif
    }
    // Marking the lock closed before the fatal message keeps later callers from waiting on a mutex
    // that has failed.
    if (int rc = pthread_mutex_lock(&mutex_); rc != 0) {
        close();
        write_fatal("Sem: WaitForSingleObject failed. Error code : %lx", static_cast<unsigned long>(rc));
    }
    // Relaxed order is enough: a thread finds its own number here only if it stored it itself,
    // while holding the mutex.
    owner_.store(thread_number(), std::memory_order_relaxed);
    ++depth_;
    return 0;
}

int process_lock::unlock() {
    if (owner_.load(std::memory_order_relaxed) != thread_number()) return -1;
    // The owner is cleared while the mutex is still held; done afterwards, it could wipe out the
    // number of the next holder. After two lock() calls the first unlock() leaves the owner in
    // place.
    if (--depth_ == 0) owner_.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&mutex_);
    return 0;
}

void process_lock::close() {
    // The exchange keeps a lock that was never created out of the closed state, so taking it still
    // fails quietly.
    if (present_.exchange(false)) closed_ = true;
}

void process_lock::assert_held() const {
#ifndef NDEBUG
    if (present_ && owner_.load(std::memory_order_relaxed) != thread_number())
        write_fatal("the %s lock is not held where it must be", name_);
#endif
}

void process_lock::release_held() NO_THREAD_SAFETY_ANALYSIS {
    // Ends because the last level clears the owner, after which unlock() gives -1; a lock held by
    // another thread is left alone.
    while (unlock() == 0) {
    }
}

// ---- events

void process_event::create() {
    pthread_mutex_lock(&mutex_);
    signalled_ = false;
    present_ = true;
    pthread_mutex_unlock(&mutex_);
}

int process_event::signal() {
    pthread_mutex_lock(&mutex_);
    const bool present = present_;
    if (present) {
        // Signals are not counted: two before a wait release only one waiter.
        signalled_ = true;
        pthread_cond_signal(&cond_);
    }
    pthread_mutex_unlock(&mutex_);
    return present ? 0 : -1;
}

int process_event::wait(int seconds) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The deadline is absolute, so spurious wake-ups do not lengthen the wait, and monotonic, so
    // clock changes do not matter. A negative time counts as 0, which merely polls.
    deadline.tv_sec += std::max(seconds, 0);
    pthread_mutex_lock(&mutex_);
    while (present_ && !signalled_) {
        if (pthread_cond_clockwait(&cond_, &mutex_, CLOCK_MONOTONIC, &deadline) == ETIMEDOUT) break;
    }
    // Checked again after a time-out, so a signal that arrives just then is still taken.
    const bool released = present_ && signalled_;
    if (released) signalled_ = false;
    pthread_mutex_unlock(&mutex_);
    return released ? 0 : -1;
}

void process_event::close() {
    pthread_mutex_lock(&mutex_);
    present_ = false;
    pthread_cond_broadcast(&cond_);
    pthread_mutex_unlock(&mutex_);
}

constinit process_lock address_text_lock{"address-text"};
constinit process_lock resolver_lock{"resolver"};
constinit process_lock history_log_lock{"history-log"};
constinit process_lock counters_lock{"counters"};
constinit process_lock config_lock{"configuration"};
constinit process_lock node_table_lock{"node-table"};
constinit process_lock busy_flag_lock{"busy-flag"};
constinit process_event thread_ended_event{"thread-ended"};
constinit process_event client_wakeup_event{"client-wakeup"};

void release_locks_held_by_this_thread() {
    // A new process lock must be added to this list, or an ending thread keeps it.
    for (process_lock* lock : {&address_text_lock, &resolver_lock, &history_log_lock,
                               &counters_lock, &config_lock,
                               &node_table_lock, &busy_flag_lock})
        lock->release_held();
}

}  // namespace vornd
