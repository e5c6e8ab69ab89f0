// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/signals.h"

#include <pthread.h>

namespace vornd {

namespace {

// Turns the break signals into return values: they are blocked so that they stay pending, and
// wait_break_signal takes them with sigwait. Blocking and waiting share this one set. Threads
// inherit the mask of their creator, so block_break_signals has to run before other threads start.
sigset_t break_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void block_break_signals() {
    // Writing to a closed pipe or socket then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    const sigset_t set = break_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

break_signals_blocked::break_signals_blocked() {
    const sigset_t set = break_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

// The mask belongs to the thread, so this must run on the one that constructed the object.
break_signals_blocked::~break_signals_blocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

unsigned long wait_break_signal() {
    const sigset_t set = break_signal_set();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        switch (sig) {
            case SIGINT: return 0;
            case SIGQUIT: return 1;
            case SIGHUP: return reload_signal;
            case SIGTERM: return 6;
        }
    }
}

}  // namespace vornd
