// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/admission.h"

#include <poll.h>

#include <algorithm>

#include "host/limits.h"
#include "log/log.h"
#include "net/socket.h"

namespace vornd {

descriptor_budget measure_descriptor_budget()
{
    descriptor_budget budget;
    const long limit = descriptor_limit();
    budget.limit = limit < 0 ? LONG_MAX : limit;
    const int open_now = open_descriptor_count();
    // Unreadable: count a daemon of the usual size.
    budget.base = (open_now < 0 ? 32 : open_now) + manager_descriptor_margin;
    return budget;
}

long sessions_that_fit(const descriptor_budget& budget)
{
    if (budget.limit == LONG_MAX) return LONG_MAX;
    return std::max(1L, (budget.limit - budget.base) / session_descriptor_reserve);
}

namespace {

// Callers waiting in the accept queues of `listeners`: the sum of the queues' lengths,
// or, where the system does not tell them, the number of listeners with a connection
// ready.
int callers_waiting(const std::vector<int>& listeners)
{
    int waiting = 0;
    for (int sock : listeners) {
        int queued = listen_queue_length(sock);
        if (queued < 0) {
            pollfd p{sock, POLLIN, 0};
            queued = ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) ? 1 : 0;
        }
        waiting += queued;
    }
    return waiting;
}

}  // namespace

bool accept_gate::admit(int sessions, const std::vector<int>& listeners)
{
    const bool fits = sessions <= 0 || sessions < sessions_that_fit(budget_);
    if (!fits) {
        const int waiting = callers_waiting(listeners);
        if (waiting == 0) return false;  // full, but nobody is kept waiting yet
        if (!holding_) {
            holding_ = true;
            since_ = clock::now();
            peak_waiting_ = 0;
            write_log(2, "servmgr: %d sessions hold the descriptors a limit of %ld allows, new callers wait",
                      sessions, budget_.limit);
        }
        peak_waiting_ = std::max(peak_waiting_, waiting);
        return false;
    }
    if (holding_) {
        const int waiting = callers_waiting(listeners);
        peak_waiting_ = std::max(peak_waiting_, waiting);
        if (waiting == 0) {
            holding_ = false;
            const double held = std::chrono::duration<double>(clock::now() - since_).count();
            write_log(2, "servmgr: accepting again after %.1f s, at most %d callers waited", held,
                      peak_waiting_);
        }
    }
    return true;
}

}  // namespace vornd
