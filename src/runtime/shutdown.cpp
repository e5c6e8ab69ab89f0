// SPDX-License-Identifier: GPL-2.0-or-later
#include "runtime/shutdown.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/thread_number.h"
#include "runtime/process_locks.h"

namespace vornd {

std::atomic<bool> exit_flag{false};
std::atomic<int> client_manager_marker{0};
std::atomic<pid_t> server_manager_marker{0};

namespace {

// The thread that is ending the process (its thread_number), 0 before.
std::atomic<unsigned long> ending_thread{0};

enum class process_end { claimed_now, by_this_thread, by_another_thread };

// Claims the end of the process for the calling thread, or tells who has it.
process_end claim_process_end() {
    unsigned long expected = 0;
    const unsigned long me = thread_number();
    if (ending_thread.compare_exchange_strong(expected, me)) return process_end::claimed_now;
    return expected == me ? process_end::by_this_thread : process_end::by_another_thread;
}

// For a thread that arrives while another one ends the process: lets go of every
// process lock, so that the exit routine cannot wait on it, and waits for the end.
[[noreturn]] void wait_for_process_end() {
    release_locks_held_by_this_thread();
    for (;;) pause();
}

}  // namespace

void end_process(int status) {
    switch (claim_process_end()) {
        case process_end::claimed_now:
            release_locks_held_by_this_thread();
            std::exit(status);
        case process_end::by_this_thread:
            // A fatal message from inside the exit routines: they cannot run again.
            std::fflush(nullptr);
            std::_Exit(status);
        case process_end::by_another_thread:
            break;
    }
    wait_for_process_end();
}

void enter_exit_routine() {
    // A second exit() in another thread (main returning while a signal ends the
    // process) must not run the rest of the exit routines under the first one.
    if (claim_process_end() == process_end::by_another_thread) wait_for_process_end();
}

}  // namespace vornd
