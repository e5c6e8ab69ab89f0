// SPDX-License-Identifier: GPL-2.0-or-later
#include "outbound/uncallable.h"

#include "common/flavour.h"
#include "config/config_set.h"
#include "log/log.h"

namespace vornd {

// A lower rank is more urgent; the strict comparison leaves hold itself out.
bool flavour_makes_call(char flavour) { return flavour_rank(flavour) < flavour_rank('H'); }

void report_uncallable_mail(const ftn_address& addr, char flavour, uncallable_reason reason,
                            const config_set& cfg) {
    // Returning before the insert keeps a hold item from using up the address's single report.
    if (!flavour_makes_call(flavour)) return;
    const std::string text = format_ftn_address(addr);
    {
        // Insert and test are one step under the lock, so only one thread gets to report an
        // address.
        mutex_hold hold(cfg.uncallable_lock);
        if (!cfg.uncallable_reported.insert(text).second) return;
    }
    write_log(2, "mail for %s waits until it calls: %s", text.c_str(),
              reason == uncallable_reason::no_host ? "no host to call"
                                                   : "no node line and no defnode");
}

}  // namespace vornd
