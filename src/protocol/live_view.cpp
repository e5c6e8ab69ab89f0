// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/live_view.h"

#include "config/nodes.h"
#include "protocol/codec.h"
#include "protocol/crypt.h"
#include "protocol/session_state.h"
#include "runtime/live_sessions.h"

namespace vornd {

namespace {

// Reports a session to the live registry as option bits and a node address. The bits are worked
// out afresh at the start and at the login, because CRYPT, codecs and ND/NR are settled in
// between. A codec shows only when both sides list it, and ND hides NR.
unsigned options_of(const session_state& s) {
    unsigned o = 0;
    if (s.crypt_mode == crypt_on) o |= live_crypt;
    if (s.link.tls) o |= live_tls;
    const int methods = s.own_extras & s.remote_extras;
    if (methods & method_gz) o |= live_gz;
    if (methods & method_bz2) o |= live_bz2;
    if (s.nd_flags & (nd_peer_asked | nd_wanted)) o |= live_nd;
    else if (s.nr_flags & nr_offer_minus1) o |= live_nr;
    return o;
}

}  // namespace

void live_view_begin(const session_state& s) {
    live_session_begin(s.outgoing() ? live_direction::out : live_direction::in,
                       s.peer_address_text, s.session_start);
    if (s.outgoing()) live_session_node(format_ftn_address(s.called_node->address));
    live_session_options(options_of(s));
}

// An answering side learns its node from the peer's addresses, so the first is reported here; a
// call named its node at the start.
void live_view_login(const session_state& s) {
    if (!s.outgoing() && !s.remote_addresses.empty())
        live_session_node(format_ftn_address(s.remote_addresses.front()));
    live_session_options(options_of(s));
}

void live_view_end(bool ok) { live_session_end(ok); }

}  // namespace vornd
