// SPDX-License-Identifier: GPL-2.0-or-later
#include "runtime/reload.h"

#include <atomic>

#include "host/wakeup.h"
#include "runtime/threads.h"

namespace vornd {

namespace {

std::atomic<bool> pending{false};

// Made at the first use and never destroyed: the signal thread may use it while the
// process ends.
wakeup_fd& wakeup() {
    static auto* fd = new wakeup_fd;
    return *fd;
}

}  // namespace

void request_reload() {
    pending = true;
    wakeup().signal();
    client_wakeup_event.signal();
}

bool reload_requested() { return pending.load(); }

// Drained before the flag is taken: a request in between leaves the descriptor
// readable, which costs one spurious wake-up at most, never a lost request.
bool take_reload_request() {
    wakeup().drain();
    return pending.exchange(false);
}

int reload_wakeup_fd() { return wakeup().fd(); }

}  // namespace vornd
