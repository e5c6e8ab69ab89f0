// The address exchange: the M_ADR this side presents (with the hide-aka and
// present-aka rules) and the checks of the peer's M_ADR (shared addresses, the
// address grammar, the IP check, one password over all addresses, the busy flag of
// each address, the NR/ND wishes and the session rates). The addresses that pass are
// the accepted remote addresses; their busy flags are held until session_deinit.
// The M_ADR handler is declared in protocol/handlers.h.
#pragma once
#include <string>

namespace vornd {

// The most remote addresses one session keeps (accepted and busy together); the
// peer's further addresses are dropped unexamined, so that no peer makes a session
// take, or create directories for, more busy flags than this.
constexpr int max_remote_addresses = 128;

struct session_state;
struct config_set;

// Queues this side's M_ADR: the own addresses, each after one blank, with the hide and
// present rules applied against the called address (calling side) or the accepted
// remote addresses (answering side). The own list is copied from the configuration on
// the first call.
void send_ADR(session_state& s, const config_set& cfg);

// The text send_ADR would queue now (the own list is built as send_ADR builds it).
std::string own_address_text(session_state& s, const config_set& cfg);

}  // namespace vornd
