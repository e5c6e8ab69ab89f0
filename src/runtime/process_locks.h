// SPDX-License-Identifier: GPL-2.0-or-later
// The named process-wide recursive lock and auto-reset event, and every lock and event
// of the process. create_process_locks (runtime/threads.h) creates them; the end of the
// process (runtime/shutdown.h) lets go of the locks the ending thread holds.
#pragma once
#include <pthread.h>

#include <atomic>

#include "common/thread_annotations.h"

namespace vornd {

// A named process-wide recursive lock. Before create() every operation fails quietly
// with -1 (a unit test may run without the process locks). After close() taking the
// lock is a fault of the caller and fails loudly: fatal in a debug build, a line at
// level 1 and -1 otherwise. A thread may take the lock again while it holds it; the
// lock is free once released as often as taken.
//
// A capability for clang's thread-safety analysis. The analysis does not know
// recursion: a function that takes the lock while its caller may hold it must not be
// marked EXCLUDES, and a callback run under the lock (foreach_node) states it with
// assert_held().
class CAPABILITY("mutex") process_lock {
public:
    explicit constexpr process_lock(const char* name) : name_(name) {}
    process_lock(const process_lock&) = delete;
    process_lock& operator=(const process_lock&) = delete;

    void create();
    // Waits without limit. A failed wait closes the lock and is fatal.
    int lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS;
    // Releases one level; -1 when absent or not held by this thread. A thread that
    // took the lock before it was closed can still release it.
    int unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS;
    // Marks the lock closed; closing an absent lock does nothing. Close a lock only
    // once no other thread may take it.
    void close();
    // Tells the analysis that the calling thread holds the lock; in a debug build a
    // thread that does not hold a present lock is fatal.
    void assert_held() const ASSERT_CAPABILITY(this) NO_THREAD_SAFETY_ANALYSIS;
    bool present() const { return present_.load(); }
    // Releases every level the calling thread holds (for a thread that never returns).
    void release_held();
    const char* name() const { return name_; }

private:
    const char* name_;
    pthread_mutex_t mutex_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    std::atomic<bool> present_{false};
    std::atomic<bool> closed_{false};
    std::atomic<unsigned long> owner_{0};  // thread_number() of the holder, 0 when free
    int depth_ = 0;                        // touched only by the holder
};

// Holds a process_lock for a scope (nothing when the lock was never created; see
// process_lock for a closed one).
class SCOPED_CAPABILITY lock_hold {
public:
    explicit lock_hold(process_lock& lock) ACQUIRE(lock) : lock_(lock), held_(lock.lock() == 0) {}
    ~lock_hold() RELEASE() NO_THREAD_SAFETY_ANALYSIS { if (held_) lock_.unlock(); }
    lock_hold(const lock_hold&) = delete;
    lock_hold& operator=(const lock_hold&) = delete;

private:
    process_lock& lock_;
    bool held_;
};

// A named auto-reset event, initially clear. Before create() and after close() every
// operation gives -1 (close() also releases the waiting threads with -1).
class process_event {
public:
    explicit constexpr process_event(const char* name) : name_(name) {}
    process_event(const process_event&) = delete;
    process_event& operator=(const process_event&) = delete;

    void create();
    // Sets the event: one waiting thread (or the next one to wait) is released and the
    // event clears again.
    int signal();
    // Waits at most `seconds`: 0 when signalled, -1 on time-out.
    int wait(int seconds);
    void close();
    bool present() const { return present_.load(); }
    const char* name() const { return name_; }

private:
    const char* name_;
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond_ = PTHREAD_COND_INITIALIZER;
    bool signalled_ = false;
    std::atomic<bool> present_{false};
};

// The process-wide locks and events. Neither kind is ever destroyed, so a thread
// that is still running while the process ends never meets a freed object.
extern process_lock address_text_lock;   // binary address to text, shared look-up results
extern process_lock resolver_lock;       // host and service look-ups
extern process_lock history_log_lock;    // appends to the history files
extern process_lock counters_lock;       // the counters, the socket set, UTC conversion
extern process_lock config_lock;         // the current config_set and reference counts
extern process_lock node_table_lock;     // every node table
extern process_lock busy_flag_lock;      // made for the busy flags; their table has its own mutex
extern process_event thread_ended_event;   // a session thread or a manager ended
extern process_event client_wakeup_event;  // wakes the client manager

// Releases every level of every process lock the calling thread holds.
void release_locks_held_by_this_thread();

}  // namespace vornd
