// SPDX-License-Identifier: GPL-2.0-or-later
#include "config/addresses.h"

#include "log/log.h"

namespace vornd {

namespace {

// Wraps the shared address helpers so that a domain they had to guess is logged, with one message
// format for both callers.
void log_guessed_domain(int zone, const std::string& domain) {
    write_log(1, "Cannot find domain for zone %d, assuming '%s'", zone, domain.c_str());
}

}  // namespace

void expand_address(ftn_address& addr, const address_list& own, const domain_list& domains) {
    bool guessed = false;
    // addr is completed in place, so the log line below can show the domain just filled in. A
    // false result ends the process through write_fatal.
    if (!expand_ftn_address(addr, own, domains, &guessed))
        write_fatal("you should define your address right after domains");
    if (guessed) log_guessed_domain(addr.zone, addr.domain);
}

std::string zone_domain(int zone, const address_list& own, const domain_list& domains) {
    bool guessed = false;
    std::string domain = domain_for_zone(zone, own, domains, &guessed);
    if (guessed) log_guessed_domain(zone, domain);
    return domain;
}

}  // namespace vornd
