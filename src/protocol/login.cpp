// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/login.h"

#include <cinttypes>
#include <span>
#include <string>
#include <string_view>

#include "config/config_set.h"
#include "config/nodes.h"
#include "log/log.h"
#include "outbound/queue.h"
#include "outbound/scan.h"
#include "protocol/crypt.h"
#include "protocol/handlers.h"
#include "protocol/live_view.h"
#include "protocol/login_admission.h"
#include "protocol/messages.h"
#include "protocol/node_password.h"
#include "protocol/option_lines.h"
#include "protocol/session_state.h"

namespace vornd {

namespace {

// Finishes the login for both directions. The answering side comes in through answer_options and
// the calling side through handle_M_OK; both set the flags they can decide and then meet in
// complete_login, which picks the inbound, prepares the queue and settles CRYPT. Accepted
// addresses are the first accepted_count entries of remote_addresses. The queue may be built
// earlier for the traffic line, and has_queue keeps it from being scanned twice.
std::span<const ftn_address> accepted_addresses(const receiving_session& s)
{
    return {s.remote_addresses.data(), static_cast<size_t>(s.accepted_count)};
}

// send-if-pwd keeps the outbound from an incoming session that is not secure.
bool outbound_withheld(const session_state& s, const config_set& cfg)
{
    return cfg.send_if_pwd && !s.outgoing() && s.auth_state != auth_secure;
}

void build_queue(session_state& s, const config_set& cfg)
{
    if (s.has_queue) return;
    scan_addresses(&s.queue, accepted_addresses(s), s.outgoing(), cfg);
    s.has_queue = true;
}

// The last word on CRYPT: on only when both sides asked for it after a login with a
// password that was not sent in plain text (or a node that refuses CRAM-MD5).
void settle_crypt(session_state& s)
{
    if (s.auth_state != auth_secure) {
        s.crypt_mode = 0;
    } else if (s.crypt_mode == (crypt_wanted | crypt_peer_asked) && s.md_flag == 0) {
        s.crypt_mode = 0;
        write_log(3, "Crypt allowed only with MD5 authorization");
    } else if (s.crypt_mode == (crypt_wanted | crypt_peer_asked)) {
        s.crypt_mode = crypt_on;
        write_log(3, "session in CRYPT mode");
        // Both ends have to derive their keys from the same password: the caller takes the one of
        // the node it called, the answering side the one held in the session.
        std::string key = s.outgoing() ? outgoing_password(*s.called_node) : s.password;
        crypt_key_session(s.out_keys, s.in_keys, key, s.outgoing());
    }
    // A wish of one side only ends here as 0, so after this step crypt_mode is either 0 or
    // crypt_on.
    if (s.crypt_mode != crypt_on) s.crypt_mode = 0;
}

}  // namespace

int handle_M_OK(session_state& s, const char* text, size_t len, const config_set& cfg)
{
    // M_OK is an answer to a caller; an answering side that receives one ends the session.
    if (!s.outgoing()) return 0;
    if (s.auth_state != auth_none) {
        s.repeated.write("Double M_OK from remote! Ignored.", 2, "Double M_OK from remote! Ignored.");
        return 1;
    }
    // The verdict answers our M_PWD, which follows the check of the peer's addresses;
    // an earlier M_OK would let an unchecked peer into the session.
    if (s.accepted_count == 0) {
        write_log(1, "unexpected M_OK before the address exchange");
        return 0;
    }
    // A node password of "-" means none, and the session then counts as non-secure even though the
    // peer accepted it.
    s.auth_state = outgoing_password(*s.called_node) != "-" ? auth_secure : auth_nonsecure;
    for (std::string_view word : message_words(std::string_view(text, len))) {
        // The peer's "non-secure" only switches CRYPT off; auth_state stays secure on this side.
        if (s.auth_state == auth_secure && word == "non-secure") {
            s.crypt_mode = 0;
            write_log(1, "Warning: remote set UNSECURE session");
        }
    }
    // A single ND bit is one side's wish alone and is dropped; two bits together, such as asked
    // and wanted, are kept.
    if (s.nd_flags == nd_peer_asked || s.nd_flags == nd_wanted) s.nd_flags = 0;
    return complete_login(s, cfg);
}

void send_traffic_info(session_state& s, const config_set& cfg)
{
    if (s.skipped || !cfg.prescan || outbound_withheld(s, cfg)) return;
    // complete_login reuses this queue, so the sizes announced are those of the queue it later
    // sorts.
    build_queue(s, cfg);
    queue_totals totals = queue_sizes(s.queue);
    queue_message_format(s, M_NUL, "TRF %" PRIu64 " %" PRIu64, totals.netmail, totals.files);
    // Version 1.0 gives 100 and gets one FREQ line for each request; version 1.1 gives 101 and
    // gets none.
    if (s.remote_major * 100 + s.remote_minor <= 100) {
        int requests = queue_count_requests(s.queue);
        for (int i = 0; i < requests; ++i) queue_message(s, M_NUL, "FREQ", "");
    }
}

int answer_options(session_state& s, const config_set& cfg)
{
    // CRYPT is cut back before the option line is built, so that the line is made from the decided
    // flags.
    if (s.auth_state != auth_secure) {
        s.crypt_mode = 0;
    } else if (s.crypt_mode == (crypt_wanted | crypt_peer_asked) && s.md_flag == 0) {
        s.crypt_mode = 0;
        write_log(4, "Crypt allowed only with MD5 authorization");
    }
    // A peer with plain ND draws this side into ND too. With neither ND nor NDA our own wish is
    // cleared; with NDA it stays as it was.
    if ((s.nd_flags & nd_peer_asked) && !(s.nd_flags & nd_peer_nda)) s.nd_flags |= nd_wanted;
    if (!(s.nd_flags & nd_peer_asked) && !(s.nd_flags & nd_peer_nda)) s.nd_flags &= ~nd_wanted;
    if (s.remote_nr_bug && (s.nr_flags & nr_wanted)) {
        s.nr_flags |= nr_offer_minus1;
        write_log(5, "Turn on NR-mode with this link (remote has buggy NR)");
    }
    queue_message(s, M_NUL, answering_option_line(s).c_str(), "");
    // M_OK has to be queued before complete_login: queue_message enciphers as soon as crypt_mode
    // is crypt_on, and that happens in there.
    queue_message(s, M_OK, s.auth_state == auth_secure ? "secure" : "non-secure", "");
    return complete_login(s, cfg);
}

int complete_login(session_state& s, const config_set& cfg)
{
    session_logged_in(s);
    const node_record* first =
        s.remote_addresses.empty() ? nullptr : node_with_defnode(s.remote_addresses.front(), cfg);
    // The inbox of the peer's first address wins over the security of the session. A non-secure
    // session falls back to the ordinary inbound when no separate one is set.
    if (first && !first->inbox.empty())
        s.inbound = first->inbox;
    else if (s.auth_state == auth_secure)
        s.inbound = cfg.inbound;
    else
        s.inbound = cfg.inbound_nonsecure.empty() ? cfg.inbound : cfg.inbound_nonsecure;

    if (!outbound_withheld(s, cfg) && !s.skipped) {
        build_queue(s, cfg);
        queue_sort(s.queue, accepted_addresses(s), cfg);
    }
    // The login's own messages were counted by queue_message; the first batch starts again from
    // zero.
    s.messages_in_batch = 0;

    if (s.auth_state == auth_secure)
        write_log(2, "pwd protected session (%s)", s.md_flag == 1 ? "MD5" : "plain text");
    if (s.nd_flags & nd_peer_asked) {
        s.nr_flags |= nr_offer_minus1;
        write_log(3, "we are in ND mode");
    }
    if (s.nd_flags & nd_wanted)
        write_log(3, "remote is in ND mode");
    else if (s.nr_flags == nr_offer_minus1)
        write_log(3, "we are in NR mode");
    // Comes before the live view so that the registry is told the final CRYPT state.
    settle_crypt(s);
    live_view_login(s);
    return 1;
}

}  // namespace vornd
