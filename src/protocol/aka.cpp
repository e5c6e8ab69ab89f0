// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/aka.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <string_view>
#include <vector>

#include "common/mask.h"
#include "common/text.h"
#include "common/words.h"
#include "config/addresses.h"
#include "config/config_set.h"
#include "config/nodes.h"
#include "config/rates.h"
#include "host/errors.h"
#include "log/log.h"
#include "net/resolve.h"
#include "outbound/busy.h"
#include "runtime/shutdown.h"
#include "protocol/auth.h"
#include "protocol/messages.h"
#include "protocol/handlers.h"
#include "protocol/login.h"
#include "protocol/node_password.h"
#include "protocol/session_state.h"

namespace vornd {

namespace {

// Builds the address list this side presents and turns the peer's M_ADR into the session's
// accepted addresses. handle_M_ADR drives the second part: it splits the text into words, applies
// the share entries, then takes each address through parsing, the IP check, the password and the
// busy flag before it judges the set as a whole. Rates, wishes and the IP state of one M_ADR
// gather in a presented_tally, while addresses, password and flags live in the session. The first
// accepted_count elements of remote_addresses are the accepted ones; the busy ones follow them.
bool complete(const ftn_address& a)
{
    return a.zone >= 0 && a.net >= 0 && a.node >= 0 && a.point >= 0;
}

// --- send_ADR

bool rule_applies(const aka_rule& rule, const session_state& s)
{
    auto matches = [&](const ftn_address& remote) {
        return match_mask(rule.mask, format_ftn_address(remote, true), true);
    };
    // A calling session tests only the address it called; an answering one tests its accepted
    // addresses and stops at the first match.
    bool any = false;
    if (s.outgoing()) {
        any = matches(s.called_node->address);
    } else {
        for (int i = 0; i < s.accepted_count && !any; ++i)
            any = matches(s.remote_addresses[static_cast<size_t>(i)]);
    }
    // With no accepted address nothing matches, so a plain rule stays idle and an inverted one
    // applies.
    return rule.inverted ? !any : any;
}

// Edits the session's own list in place, in configuration order, so a later rule sees what an
// earlier one did: hide then present puts the address back at the end, present then hide takes it
// out.
void apply_aka_rules(session_state& s, const config_set& cfg)
{
    for (const aka_rule& rule : cfg.aka_rules) {
        if (!rule_applies(rule, s)) continue;
        auto& own = s.own_addresses;
        std::string text = format_ftn_address(rule.own);
        if (!rule.present) {
            for (auto it = own.begin(); it != own.end();) {
                if (*it == rule.own) {
                    write_log(3, "hiding aka %s", text.c_str());
                    // erase returns the element after the removed one, so the iterator must not be
                    // advanced as well; the loop goes on to remove further copies.
                    it = own.erase(it);
                } else {
                    ++it;
                }
            }
        } else if (std::find(own.begin(), own.end(), rule.own) == own.end()) {
            // Reached only when the address is not in the list yet, so repeated calls do not
            // present it twice.
            write_log(3, "presenting aka %s", text.c_str());
            own.push_back(rule.own);
        }
    }
}

// --- M_ADR

// Blanks out the shared addresses a peer presents as its own and adds the shared
// addresses of the members it presents. False when no word is left.
bool apply_shares(std::vector<std::string>& words, std::string_view text, const config_set& cfg)
{
    // Additions wait in a list of their own because growing words inside the loop would invalidate
    // the reference it walks with. An added shared address is therefore not tested against the
    // share entries itself.
    std::vector<std::string> additions;
    for (std::string& word : words) {
        // Words without a domain part, and below those that are no whole address, stay as they
        // are; parse_presented_address judges them later.
        if (word.find('@') == std::string::npos) continue;
        std::optional<ftn_address> addr = parse_ftn_address(word, cfg.domains);
        if (!addr || !complete(*addr)) continue;
        for (const share_entry& share : cfg.shares) {
            if (*addr == share.shared) {
                write_log(1, "shared aka `%s' used by node %s", format_ftn_address(*addr).c_str(),
                          printable_text(text).c_str());
                // An empty word marks the entry for the erase after the loop. With A shared and B
                // its member, the words A B become B A.
                word.clear();
                break;
            }
            if (std::find(share.members.begin(), share.members.end(), *addr) != share.members.end()) {
                std::string shared = format_ftn_address(share.shared);
                additions.push_back(shared);
                write_log(2, "shared aka %s is added", shared.c_str());
            }
        }
    }
    std::erase_if(words, [](const std::string& w) { return w.empty(); });
    words.insert(words.end(), additions.begin(), additions.end());
    return !words.empty();
}

// drop gives up one address and lets the session go on with the others; end_session is also the
// verdict when the process is shutting down.
enum class ip_verdict { keep, drop, end_session };

// Resolves the node's hosts and compares them with the peer's address.
// 1 matched, -1 only other addresses, 0 nothing resolved, 2 the peer's address is unknown.
int ip_check_result(const connection_state& s, const node_record& node, const config_set& cfg,
                    bool& shutting_down)
{
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int result = 0;
    if (::getpeername(s.socket, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
        // During a shutdown a failed getpeername says nothing about the peer, so the caller is
        // told to end the session instead of judging the address.
        if (exit_flag) {
            shutting_down = true;
            return 0;
        }
        write_log(1, "Can't getpeername(): %s", system_error_text(errno));
        result = 2;
    }
    host_entry entry;
    const std::string hosts = node_hosts(node);
    for (int n = 1; next_host_entry(hosts, n, node.address, cfg, entry); ++n) {
        // An entry of "-" and a name that does not resolve are both passed over; if no entry
        // yields an address, the result stays 0 or 2.
        if (entry.host == "-") continue;
        write_log(5, "resolving `%s'...", entry.host.c_str());
        resolved_addresses found;
        const outcome lookup = resolve_tcp(entry.host.c_str(), "0", false, AF_UNSPEC, found);
        if (!lookup) {
            write_log(3, "%s, getaddrinfo error: %s (%d)", entry.host.c_str(), lookup.text().c_str(), lookup.code());
            continue;
        }
        for (const addrinfo& ai : found) {
            if (result != 2 && compare_addresses(ai.ai_addr, reinterpret_cast<sockaddr*>(&peer)) == 0)
                return 1;
            // The first mismatch turns 0 into -1, but the search goes on, since a later address or
            // host may still match. A result of 2 is kept, because without the peer's address
            // there is nothing to compare.
            if (result == 0) result = -1;
        }
    }
    return result;
}

// Turns the result of ip_check_result into a verdict for one address. Result -1 is a failure
// whatever the node's ip setting, while 0 and 2 are failures only when that setting is 2;
// otherwise the address is kept and ip_state stays as it was.
ip_verdict check_ip(session_state& s, const ftn_address& addr, const node_record& node,
                    int& ip_state, const config_set& cfg)
{
    bool shutting_down = false;
    int result = ip_check_result(s, node, cfg, shutting_down);
    if (shutting_down) return ip_verdict::end_session;
    if (result == 1) {
        ip_state = 2;
        return ip_verdict::keep;
    }
    bool strict = node.ip == 2;
    if (result != -1 && !strict) return ip_verdict::keep;

    std::string text = format_ftn_address(addr);
    // A node with a password on an answered session ends the session; on a call, or without a
    // password, only the address is lost.
    if (node.has_password() && !s.outgoing()) {
        write_log(1, result == 0 ? "addr: %s (unresolvable)" : "addr: %s (not from allowed remote address)",
                  text.c_str());
        queue_message(s, M_ERR, "Bad source IP", "");
        return ip_verdict::end_session;
    }
    // The failure is noted only while ip_state is still 0, so it does not overwrite a match or an
    // address that wanted no check.
    if (ip_state == 0) ip_state = -1;
    write_log(2, result == 0 ? "Addr %s dropped - unresolvable IP" : "Addr %s dropped - not from allowed IP",
              text.c_str());
    return ip_verdict::drop;
}

// Flag bits that handle_M_ADR merges into the session's nr_flags and nd_flags once it knows
// whether the session is protected.
struct wishes {
    int nr = 0;
    int nd = 0;
};

// Looks only at the accepted front part of remote_addresses. A busy address does not count, so a
// call whose called address is busy fails in check_accepted.
bool already_accepted(const receiving_session& s, const ftn_address& addr)
{
    for (int i = 0; i < s.accepted_count; ++i)
        if (s.remote_addresses[static_cast<size_t>(i)] == addr) return true;
    return false;
}

// What the steps gather over the presented addresses.
struct presented_tally {
    int ip_state = 0;  // 0 not checked, 1 no check wanted, 2 matched, -1 failed
    rate_gather send_rates, recv_rates;
    wishes with_password, without_password;
    int dropped = 0;   // over max_remote_addresses
};

// The words of the peer's M_ADR, less the shared addresses; false (logged) when the
// share entries removed them all.
bool presented_words(std::string_view received, std::vector<std::string>& words, const config_set& cfg)
{
    // The words are copied into strings because apply_shares blanks some and appends others.
    for (std::string_view w : message_words(received)) words.emplace_back(w);
    // With no share entries nothing is removed as shared: an empty M_ADR is refused
    // later like one whose every address was dropped.
    if (!cfg.shares.empty() && !apply_shares(words, received, cfg)) {
        write_log(1, "all akas was removed as shared");
        return false;
    }
    return true;
}

// Check: the IP check of the address's node, when it asks for one and the peer's
// address is its own (an answered session, or a call without a proxy).
aka_step check_presented_address(session_state& s, const ftn_address& addr, const node_record* node,
                                 int& ip_state, const config_set& cfg)
{
    // Through a proxy the socket's peer is the proxy and not the node, so comparing it with the
    // node's hosts would tell nothing.
    const bool direct = cfg.proxy.empty() && cfg.socks.empty();
    if (node && node->ip != 0 && (!s.outgoing() || direct)) {
        ip_verdict v = check_ip(s, addr, *node, ip_state, cfg);
        if (v == ip_verdict::end_session) return aka_step::end_session;
        if (v == ip_verdict::drop) return aka_step::drop;
    } else if (node) {
        ip_state = 1;
    }
    // Comes after the verdict, so an address dropped by the IP check does not mark the session as
    // listed.
    if (node && node->listed == 1) s.listed = true;
    return aka_step::take;
}

// Flags: the address's busy flag. Taken, the address is accepted (and its listed
// node's rates count); busy, it is kept as a busy address, unless it is protected on
// an answered session, which then ends.
bool take_busy_flag(session_state& s, const ftn_address& addr, const node_record* node,
                    const std::string& addr_text, presented_tally& tally, const config_set& cfg)
{
    if (bsy_add(addr, 'b', cfg, s.outgoing() ? bsy_role::calling : bsy_role::answering) == 1) {
        write_log(2, "addr: %s", addr_text.c_str());
        // Inserting at accepted_count keeps the accepted addresses ahead of the busy ones: with A
        // accepted and B busy, accepting C gives A C B.
        s.remote_addresses.insert(s.remote_addresses.begin() + s.accepted_count, addr);
        ++s.accepted_count;
        if (node && node->listed == 1) {
            tally.send_rates.add(node->send_rate);
            tally.recv_rates.add(node->recv_rate);
        }
        return true;
    }
    write_log(2, "addr: %s (n/a or busy)", addr_text.c_str());
    if (node && node->has_password() && !s.outgoing()) {
        write_log(1, "Secure AKA %s busy, drop the session", addr_text.c_str());
        queue_message_format(s, M_BSY, "Secure AKA %s busy", addr_text.c_str());
        return false;
    }
    // A busy address goes to the end, outside the accepted part, but still takes up room under
    // max_remote_addresses.
    s.remote_addresses.push_back(addr);
    ++s.busy_count;
    return true;
}

// The NR/ND wishes of an answered session's nodes, kept apart for protected and
// unprotected nodes: the session takes those of its kind.
void note_wishes(const connection_state& s, const node_record* node, presented_tally& tally)
{
    if (s.outgoing() || !node) return;
    wishes& w = node->has_password() ? tally.with_password : tally.without_password;
    if (node->nd) {
        // An ND wish brings NR with it: a node with only nd set adds both bits, one with only nr
        // set adds the NR bit alone.
        w.nd |= nd_wanted;
        w.nr |= nr_wanted;
    }
    if (node->nr) w.nr |= nr_wanted;
}

// The checks over all presented addresses: false (logged, answered) when the session
// must end.
bool check_accepted(session_state& s, const presented_tally& tally, const config_set& cfg)
{
    if (tally.dropped > 0)
        write_log(1, "remote presented more than %d addresses, %d dropped", max_remote_addresses,
                  tally.dropped);
    if (s.accepted_count == 0) {
        write_log(1, "no AKAs in common domains or all AKAs are busy");
        queue_message(s, M_BSY, "No AKAs in common domains or all AKAs are busy", "");
        return false;
    }
    // Other accepted addresses do not help a call; without the called one the attempt goes to
    // session_bad_try and the session ends.
    if (s.outgoing() && !already_accepted(s, s.called_node->address)) {
        write_log(1, "called %s, but remote has no such AKA",
                  format_ftn_address(s.called_node->address).c_str());
        session_bad_try(s, "Remote has no needed AKA", cfg);
        return false;
    }
    // Still negative here means that an address failed and none matched or went without a wanted
    // check. Some other address was accepted all the same, for example one without a node entry.
    if (tally.ip_state < 0) {
        write_log(1, "Remote IP check failed");
        queue_message(s, M_ERR, "Bad remote IP", "");
        return false;
    }
    if (tally.ip_state == 2)
        write_log(4, "Remote IP matched");
    else if (!s.outgoing())
        write_log(5, "Remote IP not checked");
    return true;
}

}  // namespace

// Each address is preceded by a blank, so the text begins with one. An empty own list is refilled
// from the configuration, even when the rules had emptied it, and the rules then run again.
std::string own_address_text(session_state& s, const config_set& cfg)
{
    if (s.own_addresses.empty()) s.own_addresses = cfg.addresses;
    apply_aka_rules(s, cfg);
    std::string text;
    for (const ftn_address& a : s.own_addresses) text.append(1, ' ').append(format_ftn_address(a));
    return text;
}

void send_ADR(session_state& s, const config_set& cfg)
{
    write_log(7, "send_ADR(): got %d remote addresses", s.accepted_count);
    std::string text = own_address_text(s, cfg);
    queue_message(s, M_ADR, text.c_str(), "");
}

// Positive settings are absolute rates and negative ones percentages; the smallest of each kind is
// kept. The settings 2000, -80, 1500 and -50 leave absolute at 1500 and percent at 50. A setting
// of 0 only raises unlimited, which settle lets override both.
void rate_gather::add(long setting)
{
    // A listed node without -bw has 100 percent; it keeps the default entry out.
    if (setting == 0) {
        unlimited = true;
    } else if (setting < 0) {
        int p = static_cast<int>(-setting);
        if (percent == 0 || p < percent) percent = p;
    } else if (absolute == 0 || setting < absolute) {
        absolute = setting;
    }
}

// The defnode setting counts only when no listed node gave a value: -75 there becomes 75 percent,
// and 0 leaves both fields at 0, which means no limit.
void rate_gather::settle(rate_limiter& limiter, long defnode_setting, bool have_defnode, const char* name)
{
    if (unlimited) {
        absolute = 0;
        percent = 0;
    } else if (absolute == 0 && percent == 0 && have_defnode && defnode_setting != rate_not_set) {
        if (defnode_setting < 0)
            percent = static_cast<int>(-defnode_setting);
        else
            absolute = defnode_setting;
    }
    // Written even when both are 0, so that values from an earlier M_ADR do not stay in the
    // limiter.
    limiter.session_rate = absolute;
    limiter.session_percent = percent;
    if (absolute != 0 || percent != 0)
        write_log(7, "Session %s rate limit is %s cps or %d%%", name, format_rate(absolute).c_str(),
                  percent);
}

std::optional<ftn_address> parse_presented_address(session_state& s, const std::string& word,
                                                   std::string_view received, const config_set& cfg)
{
    std::optional<ftn_address> parsed = parse_ftn_address(word, cfg.domains);
    if (!parsed || !complete(*parsed)) {
        queue_message(s, M_ERR, "Bad address", "");
        write_log(1, "remote passed bad address: `%s'", printable_text(received).c_str());
        return std::nullopt;
    }
    // The domain is filled in before the address is compared, looked up or flagged, so that the
    // short and the full form of one address can be recognised as the same.
    if (parsed->domain.empty()) parsed->domain = zone_domain(parsed->zone, cfg.addresses, cfg.domains);
    return parsed;
}

// The session password doubles as state: "-" means none so far, an empty text means conflicting
// node entries, and anything else is the password the nodes must agree on.
aka_step reconcile_password(session_state& s, const node_record& node, const std::string& addr_text)
{
    if (s.password.empty()) return aka_step::take;
    std::string pwd = s.outgoing() ? outgoing_password(node) : node.password;
    if (pwd.empty() || pwd == "-") return aka_step::take;
    // The cut form is what the session takes over below, so two nodes that share one overlong
    // password on an answered session still agree.
    pwd = cut_text(pwd, max_password);
    // After the login no address may bring a password into a session that was not
    // protected by it.
    bool after_login = s.auth_state != auth_none;
    if (s.password == "-" && after_login) {
        write_log(2, "inconsistent pwd settings for this node, aka %s dropped", addr_text.c_str());
        return aka_step::drop;
    }
    if (s.password == "-") {
        s.password = pwd;
        s.md_flag = node.md;
    } else if (pwd != s.password) {
        if (s.outgoing()) {
            write_log(2, "inconsistent pwd settings for this node, aka %s dropped", addr_text.c_str());
        } else {
            write_log(1, "inconsistent pwd settings for this node");
            // From here on each later address leaves at the first test with take, and handle_M_PWD
            // refuses a login still to come, whatever the caller sends.
            s.password.clear();
        }
        return aka_step::drop;
    } else {
        s.md_flag |= node.md;
    }
    return aka_step::take;
}

void settle_session_rates(session_options& s, rate_gather& send_rates, rate_gather& recv_rates,
                          const config_set& cfg)
{
    const node_record* def = cfg.defnode ? find_node(defnode_address(), cfg) : nullptr;
    send_rates.settle(s.send_limit, def ? def->send_rate.load() : rate_not_set, def != nullptr, "send");
    recv_rates.settle(s.recv_limit, def ? def->recv_rate.load() : rate_not_set, def != nullptr, "recv");
}

// Returns 0 when the session must end and 1 when it may go on; on a call the last word is
// send_password's.
int handle_M_ADR(session_state& s, const char* text, size_t len, const config_set& cfg)
{
    std::string_view received(text, len);
    std::vector<std::string> words;
    if (!presented_words(received, words, cfg)) return 0;
    // Must precede the loop, since reconcile_password compares each node's password with this one.
    if (s.outgoing()) s.password = outgoing_password(*s.called_node);

    presented_tally tally;
    for (const std::string& word : words) {
        std::optional<ftn_address> addr = parse_presented_address(s, word, received, cfg);
        if (!addr) return 0;
        // An address this session already holds is not taken a second time.
        if (already_accepted(s, *addr)) continue;
        // Accepted and busy addresses count together, while repeats of accepted ones were skipped
        // above. Of 130 different addresses that pass the IP and password checks, 128 are kept and
        // 2 are counted as dropped.
        if (s.remote_addresses.size() >= size_t(max_remote_addresses)) {
            ++tally.dropped;
            continue;
        }
        const std::string addr_text = format_ftn_address(*addr);
        const node_record* node = node_with_defnode(*addr, cfg);
        // The busy flag comes last, so an address dropped by the IP check or the password does not
        // take a flag that other sessions would have to respect.
        const aka_step checked = check_presented_address(s, *addr, node, tally.ip_state, cfg);
        if (checked == aka_step::end_session) return 0;
        if (checked == aka_step::drop) continue;
        if (node && reconcile_password(s, *node, addr_text) == aka_step::drop) continue;
        if (!take_busy_flag(s, *addr, node, addr_text, tally, cfg)) return 0;
        note_wishes(s, node, tally);
    }
    if (!check_accepted(s, tally, cfg)) return 0;

    if (!s.outgoing()) {
        // With hide_present set the own addresses go out here, because the rules are matched
        // against the accepted addresses, which are known only now.
        if (s.hide_present) send_ADR(s, cfg);
        const bool protected_session = !s.password.empty() && s.password != "-";
        const wishes& w = protected_session ? tally.with_password : tally.without_password;
        s.nd_flags |= w.nd;
        s.nr_flags |= w.nr;
    }
    settle_session_rates(s, tally.send_rates, tally.recv_rates, cfg);

    if (!s.outgoing()) return 1;
    send_traffic_info(s, cfg);
    return send_password(s, cfg);
}

}  // namespace vornd
