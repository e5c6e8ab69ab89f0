// SPDX-License-Identifier: GPL-2.0-or-later
#include "config/dump.h"

#include <cinttypes>
#include <vector>
#include <cstdlib>

#include "config/config_set.h"
#include "config/nodes.h"
#include "config/keywords.h"
#include "config/rates.h"
#include "config/node_options.h"
#include "runtime/threads.h"

namespace vornd {
namespace {

// Prints a loaded configuration as text, one keyword after another. dump_config walks the keyword
// table, writes the padded name and hands the entry to print_value, which switches on the entry's
// kind and reads the setting through the entry's member pointer or straight from config_set. List
// settings go on indented lines below the name. Passwords of nodes, proxy and socks are replaced
// by this mask on their way out, and a hidden_text setting is reduced to whether it is set. The
// caller owns the stream, which is neither opened nor closed here.
constexpr const char secret[] = "***";

const char* or_dash(const std::string& text) { return text.empty() ? "-" : text.c_str(); }

// Breaks seconds down from weeks to seconds in the notation parse_interval reads, leaving out
// units that are zero: 90061 gives 1d1h1m1s, and -5400 gives -1h30m with one sign for the whole.
std::string interval_text(long value) {
    std::string out = value < 0 ? "-" : "";
    long rest = std::labs(value);
    const std::pair<long, char> units[] = {{604800, 'w'}, {86400, 'd'}, {3600, 'h'}, {60, 'm'}};
    for (const auto& [size, letter] : units) {
        if (rest >= size) {
            out += std::to_string(rest / size) + letter;
            rest %= size;
        }
    }
    // Zero needs its own test, or an interval of 0 would come out as an empty string instead of
    // 0s.
    if (rest > 0 || value == 0) out += std::to_string(rest) + 's';
    return out;
}

// Gives one field when the packet and outgoing passwords equal the main one, otherwise main,
// packet and outgoing separated by commas. A main password with the other two unset gives ***,-,-.
// The real texts are compared, so the masked form still tells that they differ.
std::string password_text(const node_record& n) {
    auto masked = [](const std::optional<std::string>& p) { return p && *p != "-" ? secret : "-"; };
    std::string out = n.has_password() ? secret : "-";
    if (n.packet_password != n.password || n.out_password != n.password) {
        out += ',';
        out += masked(n.packet_password);
        out += ',';
        out += masked(n.out_password);
    }
    return out;
}

// The caller must hold node_table_lock. The temporary strings for address and password live until
// fprintf returns, so their c_str() pointers are valid for the call.
void print_node(std::FILE* out, const node_record& n) REQUIRES(node_table_lock) {
    std::fprintf(out, "\n    %-20.20s %s %s %c %s %s", format_ftn_address(n.address).c_str(),
                 or_dash(n.hosts), password_text(n).c_str(), n.flavour, or_dash(n.outbox),
                 or_dash(n.inbox));
    std::string options;
    for (const node_option& o : node_options()) o.dump(o, n, options);
    std::fputs(options.c_str(), out);
}

// Writes the form parse_listen_word reads. That function strips the brackets of an IPv6 host, so
// they are put back here: ::1 with 8080 becomes "[::1]:8080". An empty port means the setting was
// not given.
void print_listen(std::FILE* out, const std::string& host, const std::string& port) {
    if (port.empty()) {
        std::fputs("<not defined>", out);
        return;
    }
    if (host.empty())
        std::fprintf(out, "\"%s\"", port.c_str());
    else if (host.find(':') != std::string::npos)
        std::fprintf(out, "\"[%s]:%s\"", host.c_str(), port.c_str());
    else
        std::fprintf(out, "\"%s:%s\"", host.c_str(), port.c_str());
}

// In the table's order: by address.
void print_nodes(std::FILE* out, const config_set& cfg) {
    foreach_node([out](node_record& n) {
        // The lambda is checked as a function of its own, so the lock is asserted here before
        // print_node, which requires it.
        node_table_lock.assert_held();
        print_node(out, n);
        return 0;
    }, cfg);
}

// flag and exec share one event list. handle_flag_exec fills either flag_path or command, and the
// empty one marks an entry as belonging to the other keyword.
void print_events(std::FILE* out, const config_set& cfg, bool flags) {
    for (const event_entry& e : cfg.events) {
        const std::string& target = flags ? e.flag_path : e.command;
        if (target.empty()) continue;
        std::fprintf(out, "\n    %s\"%s\" on \"%s\"", e.immediate ? "[Imm] " : "", target.c_str(), e.mask.c_str());
    }
}

void print_text(std::FILE* out, const config_set& cfg, const keyword_entry& kw) {
    // A copy, so masking alters the output and not the setting. A new text setting that carries a
    // password needs its own line here or the hidden_text kind.
    std::string value = cfg.*kw.text;
    if (kw.text == &config_set::proxy) value = masked_proxy(value);
    if (kw.text == &config_set::socks) value = masked_socks(value);
    std::fprintf(out, "\"%s\"", value.c_str());
}

// The kind decides which member pointer is followed, so an entry's kind and pointer must match;
// following a null one is undefined. A kind without a case prints no value.
void print_value(std::FILE* out, const config_set& cfg, const keyword_entry& kw) {
    using K = keyword_kind;
    switch (kw.kind) {
        case K::text: case K::log: case K::port: print_text(out, cfg, kw); break;
        case K::number: std::fprintf(out, "%d", cfg.*kw.number); break;
        case K::flag: std::fputs(cfg.*kw.flag ? "[yes]" : "<not defined>", out); break;
        case K::interval: std::fputs(interval_text(cfg.*kw.number).c_str(), out); break;
        case K::tzoff: std::fputs(interval_text(cfg.tzoff.value_or(-1)).c_str(), out); break;
        case K::include:
            for (const watched_file& w : cfg.watched_files) std::fprintf(out, "\n    %s", w.path.c_str());
            break;
        case K::domain:
            for (const domain_entry& d : cfg.domains) {
                if (d.is_alias())
                    std::fprintf(out, "\n    %s alias-for %s", d.name.c_str(), d.alias_for.c_str());
                else
                    std::fprintf(out, "\n    %s %s/%s %d", d.name.c_str(), d.outbound_dir.c_str(),
                                 d.outbound_base.c_str(), d.default_zone);
            }
            break;
        case K::address:
            for (const ftn_address& a : cfg.addresses) std::fprintf(out, "\n    %s", format_ftn_address(a).c_str());
            break;
        case K::node: print_nodes(out, cfg); break;
        case K::defnode: std::fputs(cfg.defnode ? "[see 0:0/0@defnode]" : "<not defined>", out); break;
        case K::flag_exec: print_events(out, cfg, kw.arg1 == 'f'); break;
        case K::ftrans:
            for (const ftrans_pair& p : cfg.ftrans)
                std::fprintf(out, "\n    \"%s\" => \"%s\"", p.from.c_str(), p.to.c_str());
            break;
        case K::inboundcase: {
            // Indexed by the position handle_inboundcase stores, so the order must match its list:
            // 2 prints lower.
            static const char* const names[] = {"save", "upper", "lower", "mixed"};
            std::fputs(cfg.inboundcase >= 0 && cfg.inboundcase < 4 ? names[cfg.inboundcase] : "???", out);
            break;
        }
        case K::skip:
            // Sizes are held in bytes and shown in KiB, so 10240 prints as 10. The -1 stored for
            // "-" is printed undivided, as -1 / 1024 would give 0.
            for (const skip_entry& s : cfg.skip)
                std::fprintf(out, "\n    %s %c%" PRId64 " \"%s\"", address_type_name(s.address_type),
                             s.destructive ? '!' : ' ', s.size == -1 ? s.size : s.size / 1024, s.mask.c_str());
            break;
        case K::mask_list:
            for (const std::string& m : cfg.*kw.masks) std::fprintf(out, "\n    \"%s\"", m.c_str());
            break;
        case K::hide_aka: std::fputs("\n    [see present-aka]", out); break;
        case K::present_aka:
            for (const aka_rule& r : cfg.aka_rules)
                std::fprintf(out, "\n    %s %s %c%s", r.present ? "present-aka" : "hide-aka",
                             format_ftn_address(r.own).c_str(), r.inverted ? '!' : ' ', r.mask.c_str());
            break;
        case K::zallow:
            for (const zrule& z : cfg.zrules) std::fprintf(out, "\n    %s %s", z.deny ? "zdeny" : "zallow", z.mask.c_str());
            break;
        case K::zdeny: std::fputs("\n    [see zallow]", out); break;
        case K::limit_rate:
            for (const rate_rule& r : cfg.limit_rate)
                std::fprintf(out, "\n    %s %s \"%s\"", address_type_name(r.address_type),
                             format_rate(r.rate).c_str(), r.mask.c_str());
            break;
        case K::check_pkthdr:
            if (cfg.check_pkthdr.empty())
                std::fputs("<disabled>", out);
            else
                std::fprintf(out, "%s %s", address_type_name(cfg.check_pkthdr_type), cfg.check_pkthdr.c_str());
            break;
        case K::share:
            for (const share_entry& s : cfg.shares) {
                std::fprintf(out, "\n    %s", format_ftn_address(s.shared).c_str());
                for (const ftn_address& m : s.members) std::fprintf(out, " %s", format_ftn_address(m).c_str());
            }
            break;
        case K::not_shown: std::fputs("[this item cannot be displayed]", out); break;
        case K::tls_listen: print_listen(out, cfg.tls_listen_host, cfg.tls_iport); break;
        case K::status_listen: print_listen(out, cfg.status_listen_host, cfg.status_port); break;
        case K::hidden_text: std::fputs((cfg.*kw.text).empty() ? "<not defined>" : "[hidden]", out); break;
        case K::login_penalty:
            if (cfg.login_penalty_failures == 0)
                std::fputs("0", out);
            else
                std::fprintf(out, "%d %s", cfg.login_penalty_failures,
                             interval_text(cfg.login_penalty_seconds).c_str());
            break;
        case K::umask: std::fprintf(out, "%03o", static_cast<unsigned>(cfg.umask)); break;
    }
}

// Replaces the text between the slashes at `open` and `close` by "***" when not empty.
std::string mask_between(std::string_view text, std::size_t open, std::size_t close) {
    // With nothing between the two positions there is no password to hide. When `close` is the
    // text's length, the masked part simply runs to the end.
    if (close == open + 1) return std::string(text);
    return std::string(text.substr(0, open + 1)) + secret + std::string(text.substr(close));
}

}  // namespace

// Finds the password by counting slashes: srv/user/pw has two, so what follows the second is
// masked. With four or more, the last two parts are host and domain and the password stands before
// them: in srv/a/b/pw/h/d it lies between the third and fourth slash.
std::string masked_proxy(std::string_view proxy) {
    std::vector<std::size_t> slashes;
    for (std::size_t i = 0; i < proxy.size(); ++i)
        if (proxy[i] == '/') slashes.push_back(i);
    // slashes[0] starts the account: user, user/password, or user/password/host/domain
    // split from the right (so the user name may hold "/").
    std::size_t n = slashes.size();
    if (n < 2) return std::string(proxy);
    if (n == 2) return mask_between(proxy, slashes[1], proxy.size());
    if (n == 3) return mask_between(proxy, slashes[1], slashes[2]);
    return mask_between(proxy, slashes[n - 3], slashes[n - 2]);
}

std::string masked_socks(std::string_view socks) {
    std::size_t account = socks.find('/');
    if (account == std::string_view::npos) return std::string(socks);
    std::size_t slash = socks.find('/', account + 1);
    if (slash == std::string_view::npos) return std::string(socks);
    return mask_between(socks, slash, socks.size());
}

void dump_config(std::FILE* out, const config_set& cfg) {
    for (const keyword_entry& kw : keyword_table()) {
        std::fprintf(out, "%-24s ", kw.name);
        print_value(out, cfg, kw);
        std::fputc('\n', out);
    }
}

}  // namespace vornd
