// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/address.h"

#include <climits>

#include "common/mask.h"
#include "common/text.h"

namespace vornd {
namespace {

// One token of the address grammar.
struct token {
    // `sep` is set only for separators, `value` only for numbers and `text` only for words. `text`
    // is a view into the parsed string and must not outlive it.
    enum kind_t { separator, number, word, end } kind = end;
    char sep = 0;
    long value = 0;
    std::string_view text;
};

// The longest address, such as 2:5020/1.5@fidonet, has four numbers, four separators and a word;
// the end token makes ten.
constexpr int max_tokens = 10;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_char(char c) { return is_letter(c) || is_digit(c) || c == '.' || c == '-' || c == '_'; }

// Cuts the text into tokens; false on a character the grammar does not know, on a
// number too large for an address part, or on more tokens than any address has.
bool tokenize(std::string_view text, std::vector<token>& out) {
    std::size_t i = 0;
    for (;;) {
        // Tested before a token is added, so a full address with its end token just fits and an
        // eleventh token fails.
        if (int(out.size()) == max_tokens) return false;
        token t;
        if (i == text.size()) {
            out.push_back(t);
            return true;
        }
        char c = text[i];
        if (c == ':' || c == '/' || c == '.' || c == '@') {
            t.kind = token::separator;
            t.sep = c;
            ++i;
        } else if (is_digit(c)) {
            t.kind = token::number;
            for (; i < text.size() && is_digit(text[i]); ++i) {
                t.value = t.value * 10 + (text[i] - '0');
                // Checked after each digit, so a long run of digits is refused before it can grow
                // further: 2147483647 passes, 2147483648 fails at its last digit. The casts to int
                // in the parser rely on this.
                if (t.value > INT_MAX) return false;
            }
        } else if (is_letter(c)) {
            t.kind = token::word;
            // A word longer than max_domain_length is cut there and the rest is read as further
            // input. As the parser wants the end right after the domain, such an address is
            // refused, not shortened.
            std::size_t start = i;
            while (i < text.size() && i - start < max_domain_length && is_word_char(text[i])) ++i;
            t.text = text.substr(start, i - start);
        } else {
            return false;
        }
        out.push_back(t);
    }
}

// Both helpers accept an index past the end and answer false, so the parser can look ahead without
// checking the size.
bool is_sep(const std::vector<token>& t, std::size_t i, char c) {
    return i < t.size() && t[i].kind == token::separator && t[i].sep == c;
}
bool is_number(const std::vector<token>& t, std::size_t i) { return i < t.size() && t[i].kind == token::number; }

// The domain an "@word" names: the aliased domain, the configured spelling, or the word.
std::string resolve_domain_name(std::string_view word, const domain_list& domains) {
    const domain_entry* d = find_domain(word, domains);
    if (!d) return std::string(word);
    // The result takes its spelling from the configuration, so "@FIDONET" becomes "fidonet" if it
    // is configured that way; an unknown word is kept as typed.
    return d->is_alias() ? d->alias_for : d->name;
}

// The default zone of a configured domain (through one alias step), or -1.
int domain_default_zone(std::string_view name, const domain_list& domains) {
    const domain_entry* d = find_domain(name, domains);
    // Only one step is followed: an alias that leads to another alias gives -1.
    if (d && d->is_alias()) d = find_domain(d->alias_for, domains);
    return (d && !d->is_alias() && d->default_zone > 0) ? d->default_zone : -1;
}

}  // namespace

std::optional<ftn_address> parse_ftn_address(const char* text, const domain_list& domains) {
    if (!text) return std::nullopt;
    return parse_ftn_address(std::string_view(text), domains);
}

// Walks the tokens once from left to right, taking each part only if the separator that identifies
// it follows or precedes. For 2:5020/1 the ':' makes 2 the zone, the '/' makes 5020 the net, and 1
// is left as the node. Parts may be missing, as in "/1" or ".5"; they stay negative for
// expand_ftn_address to fill in. The combinations that make no sense are refused at the end.
std::optional<ftn_address> parse_ftn_address(std::string_view text, const domain_list& domains) {
    std::vector<token> t;
    if (!tokenize(text, t)) return std::nullopt;

    ftn_address a;
    // Marks the point as not given until the checks are done, because 0 is a valid point.
    a.point = -1;
    std::size_t i = 0;
    if (is_number(t, i) && is_sep(t, i + 1, ':')) {
        a.zone = int(t[i].value);
        i += 2;
    }
    if (is_number(t, i) && is_sep(t, i + 1, '/')) {
        a.net = int(t[i].value);
        // Moves only past the number; the '/' is consumed by the next step, which also accepts a
        // leading '/' without a net.
        i += 1;
    }
    if (is_sep(t, i, '/')) i += 1;
    if (is_number(t, i)) {
        a.node = int(t[i].value);
        i += 1;
    } else if (!is_sep(t, i, '.')) {
        // The node may be missing only when a point follows, as in ".5".
        return std::nullopt;
    }
    if (is_sep(t, i, '.')) {
        if (!is_number(t, i + 1)) return std::nullopt;
        a.point = int(t[i + 1].value);
        i += 2;
    }
    if (is_sep(t, i, '@')) {
        if (i + 1 >= t.size() || t[i + 1].kind != token::word) return std::nullopt;
        a.domain = resolve_domain_name(t[i + 1].text, domains);
        i += 2;
    }
    // Anything left over, such as a second domain, makes the whole text invalid.
    if (i >= t.size() || t[i].kind != token::end) return std::nullopt;

    if (a.node < 0 && a.point < 0) return std::nullopt;
    // A domain needs a zone, a zone needs a net and a net needs a node. So "1@fidonet" fails, and
    // so does "2:5020", where 5020 has no '/' after it and is read as a node without a net.
    if (!a.domain.empty() && a.zone < 0) return std::nullopt;
    if (a.zone >= 0 && a.net < 0) return std::nullopt;
    if (a.net >= 0 && a.node < 0) return std::nullopt;
    // "2:5020/1" and "2:5020/1.0" therefore give the same address.
    if (a.point < 0) a.point = 0;
    return a;
}

// Parts equal to -1 are left out. A zero point is written only when forced or when there is no
// node: 2:5020/1 becomes "2:5020/1.0" with `force_point`.
std::string format_ftn_address(const ftn_address& a, bool force_point) {
    std::string out;
    if (a.zone != -1) out += std::to_string(a.zone) + ":";
    if (a.net != -1) out += std::to_string(a.net);
    // Appended piece by piece: `"x" + std::string` draws g++ 12's false -Wrestrict.
    if (a.node != -1) out.append(1, '/').append(std::to_string(a.node));
    if (a.point != 0 || a.node == -1 || force_point) out.append(1, '.').append(std::to_string(a.point));
    if (!a.domain.empty()) out.append(1, '@').append(a.domain);
    return out;
}

// Fills the missing parts from the first own address: with 2:5020/1 there, ".5" becomes
// 2:5020/1.5. With no own address it returns false and leaves `a` unchanged.
bool expand_ftn_address(ftn_address& a, const address_list& own, const domain_list& domains,
                        bool* domain_guessed) {
    if (domain_guessed) *domain_guessed = false;
    if (own.empty()) return false;
    const ftn_address& main = own.front();
    if (a.zone == -1) {
        // A given domain chooses the zone first, and the main address's zone is used only if that
        // domain has no default. The zone must be settled before the domain below is looked up by
        // it.
        int zone = a.domain.empty() ? -1 : domain_default_zone(a.domain, domains);
        a.zone = zone > 0 ? zone : main.zone;
    }
    if (a.net == -1) a.net = main.net;
    if (a.node == -1) a.node = main.node;
    if (a.domain.empty()) a.domain = domain_for_zone(a.zone, own, domains, domain_guessed);
    return true;
}

int compare_ftn_address(const ftn_address* a, const ftn_address* b) {
    // A null address sorts before any other, and two nulls are equal.
    if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
    if (int d = compare_nocase(a->domain, b->domain)) return d;
    if (a->zone != b->zone) return a->zone < b->zone ? -1 : 1;
    if (a->net != b->net) return a->net < b->net ? -1 : 1;
    if (a->node != b->node) return a->node < b->node ? -1 : 1;
    if (a->point != b->point) return a->point < b->point ? -1 : 1;
    return 0;
}

int compare_ftn_address(const ftn_address& a, const ftn_address& b) { return compare_ftn_address(&a, &b); }

// The pointer refers into `domains`, so callers take what they need from it before the list
// changes.
const domain_entry* find_domain(std::string_view name, const domain_list& domains) {
    for (const domain_entry& d : domains)
        if (equal_nocase(d.name, name)) return &d;
    return nullptr;
}

// A configured default zone wins over the own addresses. Only when neither knows the zone is the
// domain a guess: that of the first own address, else the first configured one, else empty.
std::string domain_for_zone(int zone, const address_list& own, const domain_list& domains,
                            bool* guessed) {
    if (guessed) *guessed = false;
    for (const domain_entry& d : domains)
        if (!d.is_alias() && d.default_zone == zone) return d.name;
    for (const ftn_address& a : own)
        if (a.zone == zone) return a.domain;
    if (guessed) *guessed = true;
    return !own.empty() ? own.front().domain : !domains.empty() ? domains.front().name : "";
}

bool match_own_address(std::string_view mask, const address_list& own) {
    // The point is forced, so a mask is compared with a text such as "2:5020/1.0@fidonet" even
    // when the point is 0.
    for (const ftn_address& a : own)
        if (match_mask(mask, format_ftn_address(a, true), true)) return true;
    return false;
}

// For 2:5020/1.5 the name starts "p5.f1.n5020.z2."; a zero point drops the first label. Numbers
// are printed as they are, so the address must be expanded first.
std::string ftn_address_dns_name(const ftn_address& a, const domain_list& domains,
                                 std::string_view root_domain) {
    std::string name;
    if (a.point != 0) name.append(1, 'p').append(std::to_string(a.point)).append(1, '.');
    name.append(1, 'f').append(std::to_string(a.node)).append(".n").append(std::to_string(a.net));
    name.append(".z").append(std::to_string(a.zone)).append(1, '.');
    const domain_entry* d = find_domain(a.domain, domains);
    if (d && !d->is_alias() && !d->dns_root.empty()) name += d->dns_root;
    else name += root_domain;
    return cut_text(name, max_dns_name_length);
}

namespace {

// Accepts digits followed only by white space: "2 " gives 2, while " 2", "2x" and "0" fail. `zone`
// is written only on success.
bool parse_zone(const std::string& text, int& zone) {
    std::size_t i = 0;
    long value = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) return false;
    }
    if (i == 0) return false;
    for (; i < text.size(); ++i)
        if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') return false;
    if (value <= 0) return false;
    zone = int(value);
    return true;
}

std::string_view strip_trailing_separators(std::string_view path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    return path;
}

}  // namespace

int add_domain(const std::vector<std::string>& args, domain_list& domains, std::string& error) {
    if (args.size() != 3 && args.size() != 4) {
        error = "3 or 4 arguments required";
        return -1;
    }
    domain_entry entry;
    entry.name = cut_text(args[0], max_domain_length);
    // The lookup uses the shortened name, so two long names that agree up to the limit count as
    // duplicates.
    if (find_domain(entry.name, domains)) {
        error = args[0] + ": duplicate domain";
        return -1;
    }
    if (equal_nocase(args[1], "alias-for")) {
        const domain_entry* target = find_domain(args[2], domains);
        // The target must already be in the list, so an alias can only refer to a domain defined
        // before it.
        if (!target) {
            error = args[2] + ": undefined domain";
            return -1;
        }
        if (args.size() != 3) {
            error = "3 argument(s) required";
            return -1;
        }
        entry.alias_for = target->name;
        domains.push_back(std::move(entry));
        return 0;
    }
    if (!parse_zone(args[2], entry.default_zone)) {
        error = args[2] + ": invalid zone";
        return -1;
    }
    // Trailing separators go first, so that the last component is not empty: "/var/ftn/out/" gives
    // the directory "/var/ftn" and the base "out". A bare "out" gets the directory ".".
    std::string_view path = strip_trailing_separators(args[1]);
    std::optional<std::size_t> sep = last_separator(path);
    if (sep) {
        entry.outbound_base = std::string(path.substr(*sep + 1));
        entry.outbound_dir = std::string(strip_trailing_separators(path.substr(0, *sep)));
    } else {
        entry.outbound_base = std::string(path);
        entry.outbound_dir.assign(1, '.');
    }
    // Only the last component is tested, so a dot in a directory name is allowed.
    if (entry.outbound_base.find('.') != std::string::npos) {
        error = "there should be no extension for the base outbound name";
        return -1;
    }
    if (args.size() == 4) entry.dns_root = args[3];
    // The entry joins the list only after every check has passed; an error leaves `domains` as it
    // was.
    domains.push_back(std::move(entry));
    return 0;
}

}  // namespace vornd
