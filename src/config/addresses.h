// SPDX-License-Identifier: GPL-2.0-or-later
// Completing addresses read from the configuration or the outbound: the address helpers
// of common/address.h with the log lines they call for.
#pragma once
#include <string>

#include "common/address.h"

namespace vornd {

// expand_ftn_address; a guessed domain logs "Cannot find domain for zone %d, assuming
// '%s'" at level 1. Without any own address the fatal "you should define your address
// right after domains" ends the process.
void expand_address(ftn_address& addr, const address_list& own, const domain_list& domains);

// domain_for_zone; a guessed domain is logged as above.
std::string zone_domain(int zone, const address_list& own, const domain_list& domains);

}  // namespace vornd
