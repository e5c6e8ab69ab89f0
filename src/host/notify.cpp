// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace vornd {

namespace {

// unset_environment 0: the variables stay for the calls after the first one.
void send_state(const char* state) {
    if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
    sd_notify(0, state);
}

}  // namespace

void notify_ready() { send_state("READY=1\nSTATUS=Serving"); }

void notify_reloading() { send_state("RELOADING=1\nSTATUS=Reloading the configuration"); }

void notify_stopping() { send_state("STOPPING=1\nSTATUS=Shutting down"); }

std::chrono::milliseconds watchdog_interval() {
    // The first call computes the interval and later calls reuse it; threads that arrive during
    // that first call wait for it to finish.
    static const std::chrono::milliseconds interval = [] {
        uint64_t usec = 0;
        // Zero means no watchdog is wanted and a negative result is an error; both give 0, which
        // keeps notify_watchdog silent.
        if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::milliseconds(0);
        // Rounds down: 2500 microseconds become 2 milliseconds, and anything below 1000 becomes 0.
        return std::chrono::milliseconds(usec / 1000);
    }();
    return interval;
}

void notify_watchdog() {
    if (watchdog_interval().count() > 0) send_state("WATCHDOG=1");
}

}  // namespace vornd
