// SPDX-License-Identifier: GPL-2.0-or-later
// The `node`, `defnode` and `share` lines.
#include <optional>
#include <string>

#include "common/address.h"
#include "common/flavour.h"
#include "config/addresses.h"
#include "common/text.h"
#include "config/keywords.h"
#include "config/node_options.h"
#include "config/nodes.h"
#include "config/config_error.h"

namespace vornd {
namespace {

// Turns the words of `node`, `defnode` and `share` lines into entries of the node table in the
// config_set being built. For node and defnode the words are first sorted into a node_line,
// positional words into numbered slots and options into its node_fields; then the slots are
// checked, moved into the same fields and handed to add_node. Addresses written on a line are
// parsed and completed first, which needs a main address to be defined already; defnode uses
// defnode_address() instead. A handler stops at the first failing step and returns -1.
struct node_line {
    std::optional<std::string> positional[6];  // address, hosts, password, flavour, outbox, inbox
    node_fields fields;
};

// One option word (and the parameter after it, for those that take one): 0, or -1
// when it fails the line.
int read_option(word_list words, std::size_t& i, node_fields& f) {
    int which = 0;
    // The row's own reader may move i past a parameter, as those of -bw and -tls-pin do, so the
    // caller's loop does not see that parameter as a positional word.
    if (const node_option* o = find_node_option(words[i], which)) return o->read(*o, which, words, i, f);
    return config_error("%s: unknown option for `node' keyword", words[i].c_str());
}

// Sorts the words into positions and options; `first` is the position of the first
// positional word (1 for defnode, whose address is implied).
int read_node_words(word_list words, int first, node_line& line) {
    int position = first;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // A lone `-` is too short to be an option and goes on as a positional word.
        if (w.size() > 1 && w[0] == '-') {
            if (read_option(words, i, line.fields) != 0) return -1;
            continue;
        }
        // Tested before the write, because slot 5 is the last one.
        if (position == 6) return config_error("too many argumets for `node' keyword");
        // A `-` leaves its slot absent but still counts: on a node line `ADDR - secret` leaves
        // slot 1 empty and puts `secret` into slot 2.
        if (w != "-") line.positional[position] = w;
        ++position;
    }
    return 0;
}

void strip_trailing_separators(std::optional<std::string>& path) {
    if (!path) return;
    while (!path->empty() && (path->back() == '/' || path->back() == '\\')) path->pop_back();
}

}  // namespace

void split_node_password(const std::string& word, node_fields& f) {
    std::optional<std::string>* parts[] = {&f.password, &f.packet_password, &f.out_password};
    std::size_t start = 0;
    for (int k = 0; k < 3; ++k) {
        // The third part takes the rest, commas included: `a,,c,d` gives the password `a`, no
        // packet password and the out password `c,d`.
        std::size_t comma = k < 2 ? word.find(',', start) : std::string::npos;
        std::string part = word.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!part.empty()) *parts[k] = part;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

namespace {

// The checks and the add_node call shared by node and defnode.
int add_node_line(const ftn_address& addr, node_line& line, config_set& work) {
    node_fields& f = line.fields;
    if (line.positional[1]) f.hosts = *line.positional[1];
    if (const auto& pwd = line.positional[2]) {
        // An absent slot skips this block; a word that is present but empty fails the line.
        if (pwd->empty()) return config_error("empty password");
        split_node_password(*pwd, f);
    }
    if (const auto& flavour = line.positional[3]) {
        char c = flavour->empty() ? '\0' : (*flavour)[0];
        // Only the first character is compared and stored.
        if (c == '\0' || std::string_view(flavour_order).find(c) == std::string_view::npos)
            return config_error("%s: incorrect flavour", flavour->c_str());
        f.flavour = c;
    }
    f.outbox = line.positional[4];
    f.inbox = line.positional[5];
    strip_trailing_separators(f.outbox);
    strip_trailing_separators(f.inbox);
    // Comes after the password and flavour checks, so a line that fails them adds no entry.
    add_node(addr, f, work)->listed = 1;
    return 0;
}

}  // namespace

void warn_undefined_domain(const std::string& word, const ftn_address& addr, const config_set& work) {
    if (!addr.domain.empty() && !find_domain(addr.domain, work.domains))
        config_warning("%s: domain `%s' is not defined by any `domain' line", word.c_str(), addr.domain.c_str());
}

int read_config_address(const std::string& word, config_set& work, ftn_address& out) {
    std::optional<ftn_address> addr = parse_ftn_address(word, work.domains);
    if (!addr) return config_error("%s: the address cannot be parsed", word.c_str());
    // Completing needs the main address; without one this is a configuration error, so
    // that a reload keeps the running configuration instead of ending the process.
    if (work.addresses.empty()) return config_error("you should define your address right after domains");
    // Runs before expand_address, so it judges the address as parsed from the word, not as
    // completed.
    warn_undefined_domain(word, *addr, work);
    expand_address(*addr, work.addresses, work.domains);
    // `out` is written only on success.
    out = std::move(*addr);
    return 0;
}

int handle_node(const keyword_entry&, word_list words, config_set& work) {
    node_line line;
    if (read_node_words(words, 0, line) != 0) return -1;
    // Also reached when the first positional word is `-`.
    if (!line.positional[0]) return config_error("missing node address");
    ftn_address addr;
    if (read_config_address(*line.positional[0], work, addr) != 0) return -1;
    return add_node_line(addr, line, work);
}

int handle_defnode(const keyword_entry&, word_list words, config_set& work) {
    node_line line;
    // Starting at slot 1 makes the first positional word the hosts and leaves room for five.
    if (read_node_words(words, 1, line) != 0) return -1;
    work.defnode = true;
    return add_node_line(defnode_address(), line, work);
}

int handle_share(const keyword_entry& kw, word_list words, config_set& work) {
    if (words.size() < 2) return config_error("the syntax is incorrect for '%s'", kw.name);
    share_entry share;
    if (read_config_address(words[0], work, share.shared) != 0) return -1;
    // The shared address gets an entry of its own, with all fields left as not given.
    add_node(share.shared, node_fields{}, work)->listed = 1;
    for (std::size_t i = 1; i < words.size(); ++i) {
        ftn_address member;
        if (read_config_address(words[i], work, member) != 0) return -1;
        share.members.push_back(std::move(member));
    }
    // Stored only once every member has been parsed.
    work.shares.push_back(std::move(share));
    return 0;
}

}  // namespace vornd
