// SPDX-License-Identifier: GPL-2.0-or-later
// The address exchange: the M_ADR this side presents (with the hide-aka and
// present-aka rules) and the checks of the peer's M_ADR (shared addresses, the
// address grammar, the IP check, one password over all addresses, the busy flag of
// each address, the NR/ND wishes and the session rates). The addresses that pass are
// the accepted remote addresses; their busy flags are held until session_deinit.
// The M_ADR handler is declared in protocol/handlers.h.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/address.h"
#include "protocol/session_options.h"

namespace vornd {

// The most remote addresses one session keeps (accepted and busy together); the
// peer's further addresses are dropped unexamined, so that no peer makes a session
// take, or create directories for, more busy flags than this.
constexpr int max_remote_addresses = 128;

struct session_state;
struct config_set;
struct node_record;
struct rate_limiter;

// Queues this side's M_ADR: the own addresses, each after one blank, with the hide and
// present rules applied against the called address (calling side) or the accepted
// remote addresses (answering side). The own list is copied from the configuration on
// the first call.
void send_ADR(session_state& s, const config_set& cfg);

// The text send_ADR would queue now (the own list is built as send_ADR builds it).
std::string own_address_text(session_state& s, const config_set& cfg);

// ---- The steps of the peer's M_ADR (handle_M_ADR), for each presented address in
// turn: parse it, check it (the IP check), reconcile its node's password with the
// session's, take its busy flag; then, over all of them, the session rates.

enum class aka_step { take, drop, end_session };

// Parse: the address one word presents, its domain completed from its zone; none
// (logged with the whole `received` text, M_ERR "Bad address" queued) when the word
// is not a whole address.
std::optional<ftn_address> parse_presented_address(session_state& s, const std::string& word,
                                                   std::string_view received, const config_set& cfg);

// Passwords: one password over all addresses. The first node with a password gives
// the session its password (and its -md/-nomd); a later node with the same password
// adds its -md; a node with another password drops its address (on an answered
// session the password becomes "" and the login fails). Once the login has happened
// without a password, an address with one is dropped. A session whose password is
// already "" and a node without one take the address as it is.
aka_step reconcile_password(session_state& s, const node_record& node, const std::string& addr_text);

// The rate settings of the accepted addresses' listed node entries, for one
// direction: a setting of 0 on any of them means no limit; else the smallest absolute
// rate and the smallest percentage (a listed node without -bw counts as 100 percent);
// with neither, the defnode entry's setting when it has one.
struct rate_gather {
    bool unlimited = false;
    long absolute = 0;  // 0: not set
    int percent = 0;    // 0: not set

    void add(long setting);
    // Sets the limiter's session rate and percentage (logged at level 7 when set).
    void settle(rate_limiter& limiter, long defnode_setting, bool have_defnode, const char* name);
};

// Rates: both directions settled into the session's limiters.
void settle_session_rates(session_options& s, rate_gather& send_rates, rate_gather& recv_rates,
                          const config_set& cfg);

}  // namespace vornd
