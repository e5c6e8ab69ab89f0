// SPDX-License-Identifier: GPL-2.0-or-later
#include "config/node_options.h"

#include <sys/socket.h>

#include <array>

#include "common/text.h"
#include "config/rates.h"
#include "config/config_error.h"
#include "config/tls_pin.h"

namespace vornd {
namespace {

// Writes only when the value differs, so that readers of an unchanged entry never race.
template <typename T>
void update(T& field, const T& value) {
    if (!(field == value)) field = value;
}

template <typename T>
void update(std::atomic<T>& field, T value) {
    // The load and the store are two steps, so writers depend on the node-table lock to keep out
    // of each other's way.
    if (field.load() != value) field.store(value);
}

// ---- options held as one integer

int read_value(const node_option& o, int word, option_words, std::size_t&, node_fields& f) {
    // A later word of the same row overwrites an earlier one: after `-md -nomd` the line holds -1.
    f.*o.line = o.values[word];
    return 0;
}

void give_value(const node_option& o, const node_fields& f, node_record& n) {
    // A line without the option leaves the entry's value alone.
    if (f.*o.line != o.not_given) n.*o.entry = f.*o.line;
}

// Copies the value even when the defnode never set it, so a flag arrives as 0, which differs from
// its not-given value of -1.
void value_from_defnode(const node_option& o, const node_record& def, node_fields& f) {
    f.*o.line = (def.*o.entry).load();
}

void renew_value(const node_option& o, const node_record& def, node_record& n) {
    // The explicit load() is needed: both parameters of the atomic overload must deduce the same
    // T, and an atomic passed as the value would not match. Unlike give_value, this also copies an
    // unset value, so an option the defnode lacks is cleared.
    update(n.*o.entry, (def.*o.entry).load());
}

// The word whose value the entry holds.
void dump_value(const node_option& o, const node_record& n, std::string& out) {
    const int value = n.*o.entry;
    // On the -md row 1 prints ` -md`, -1 prints ` -nomd`, and 0 matches neither word.
    for (int k = 0; k < 2; ++k)
        if (o.words[k] && value == o.values[k]) (out += ' ') += o.words[k];
}

// A flag that is on or off: any value but 0 shows its word.
void dump_flag(const node_option& o, const node_record& n, std::string& out) {
    if (n.*o.entry != 0) (out += ' ') += o.words[0];
}

// The -4/-6 and -crypt rows use it, so their words do not show in the dump.
void dump_nothing(const node_option&, const node_record&, std::string&) {}

// The order of the two words matters: values[k] belongs to words[k], and find_node_option hands
// that same k to the reader.
constexpr node_option value_option(const char* word, int value, const char* other, int other_value,
                                   int node_fields::* line, std::atomic<int> node_record::* entry,
                                   int not_given) {
    node_option o{{word, other}, read_value, give_value, value_from_defnode, renew_value, dump_value};
    o.line = line;
    o.entry = entry;
    o.not_given = not_given;
    o.values[0] = value;
    o.values[1] = other_value;
    return o;
}

constexpr node_option flag_option(const char* word, int node_fields::* line,
                                  std::atomic<int> node_record::* entry) {
    // The 0 for the missing second word is a filler, since the lookup skips a null word and
    // dump_flag looks only at the first.
    node_option o = value_option(word, 1, nullptr, 0, line, entry, -1);
    o.dump = dump_flag;
    return o;
}

// -nd implies -nr.
int read_nd(const node_option& o, int word, option_words words, std::size_t& i, node_fields& f) {
    // Set on the line rather than on an entry, so the -nr row carries it to the entry like a
    // written `-nr`.
    f.nr = 1;
    return read_value(o, word, words, i, f);
}

// -4 and -6: one of them, once.
int read_family(const node_option& o, int word, option_words, std::size_t&, node_fields& f) {
    // The first family stands and the line goes on: `-4 -6` reports the second word and keeps
    // AF_INET.
    if (f.address_family != -1) {
        config_error(o.values[word] == AF_INET
                         ? "`-4' may only be used once and mutually exclusive with `-6'"
                         : "`-6' may only be used once and mutually exclusive with `-4'");
        return 0;
    }
    f.address_family = o.values[word];
    return 0;
}

// -tls shows only when no pin does.
void dump_tls(const node_option&, const node_record& n, std::string& out) REQUIRES(node_table_lock) {
    // Reading a dumped `-tls-pin` sets tls again, so ` -tls` beside it would add nothing.
    if (n.tls && n.tls_pins.empty()) out += " -tls";
}

// ---- -tls-pin: the keys accepted instead of a CA check; a pin implies -tls.

int read_pin(const node_option&, int, option_words words, std::size_t& i, node_fields& f) {
    // Checked before i moves, as the key is read from words[++i]. A missing or malformed key fails
    // the whole line, unlike a bad -bw.
    if (i + 1 == words.size()) return config_error("`-tls-pin' option requires parameter");
    tls_pin pin;
    if (!parse_tls_pin(words[++i], pin))
        return config_error("%s: expecting the SHA-256 of a public key in base64 or hex",
                            words[i].c_str());
    f.tls = 1;
    // Each further `-tls-pin` on the line adds a key.
    f.tls_pins.push_back(pin);
    return 0;
}

void give_pins(const node_option&, const node_fields& f, node_record& n) REQUIRES(node_table_lock) {
    // The line's keys replace the entry's whole list; they are not merged with it.
    if (!f.tls_pins.empty()) update(n.tls_pins, f.tls_pins);
}

void pins_from_defnode(const node_option&, const node_record& def, node_fields& f)
    REQUIRES(node_table_lock) {
    f.tls_pins = def.tls_pins;
}

void renew_pins(const node_option&, const node_record& def, node_record& n) REQUIRES(node_table_lock) {
    // An empty defnode list clears the entry's pins.
    update(n.tls_pins, def.tls_pins);
}

void dump_pins(const node_option&, const node_record& n, std::string& out) REQUIRES(node_table_lock) {
    // Repeats the option for each key, because read_pin takes one key per word.
    for (const tls_pin& pin : n.tls_pins) (out += " -tls-pin ") += tls_pin_text(pin);
}

// ---- -bw: rate or rate/rate; a bad part is reported and taken as 0. The rates of
// an entry are set only when it is made (add_node).

int read_bandwidth(const node_option&, int, option_words words, std::size_t& i, node_fields& f) {
    if (i + 1 == words.size()) {
        config_error("`-bw' option requires parameter");
        // The line still succeeds, with both rates left at rate_not_set.
        return 0;
    }
    const std::string& word = words[++i];
    auto one = [](std::string_view text) {
        std::string rest;
        std::optional<long> rate = parse_rate(text, rest);
        if (rate) return *rate;
        config_error("syntax error near `%s'", rest.c_str());
        return 0L;
    };
    std::size_t slash = word.find('/');
    if (slash == std::string::npos) {
        // One call serves both directions, so a bad single rate is reported once.
        f.send_rate = f.recv_rate = one(word);
    } else {
        // The part before the first slash is the sending rate and all that follows it is the
        // receiving rate.
        f.send_rate = one(std::string_view(word).substr(0, slash));
        f.recv_rate = one(std::string_view(word).substr(slash + 1));
    }
    return 0;
}

// On the -bw row this keeps a line from changing the rates of an entry through the table; the
// -crypt row has nothing to store.
void give_nothing(const node_option&, const node_fields&, node_record&) {}

void rates_from_defnode(const node_option&, const node_record& def, node_fields& f) {
    f.send_rate = def.send_rate;
    f.recv_rate = def.recv_rate;
}

// Copies rate_not_set too, so a defnode without -bw removes the entry's own rates.
void renew_rates(const node_option&, const node_record& def, node_record& n) {
    update(n.send_rate, def.send_rate.load());
    update(n.recv_rate, def.recv_rate.load());
}

void dump_rates(const node_option&, const node_record& n, std::string& out) {
    // One set rate is enough to print both halves.
    if (n.send_rate != rate_not_set || n.recv_rate != rate_not_set)
        out += " -bw " + format_rate(n.send_rate) + "/" + format_rate(n.recv_rate);
}

// ---- -crypt: accepted and ignored.

int read_obsolete(const node_option&, int, option_words words, std::size_t& i, node_fields&) {
    // Only the option word itself is consumed; a word after it is read on its own.
    config_error("obsolete %s option ignored", words[i].c_str());
    return 0;
}

void from_defnode_nothing(const node_option&, const node_record&, node_fields&) {}
// Fills its place in the -crypt row, so that the row holds no null function pointer.
void renew_nothing(const node_option&, const node_record&, node_record&) {}

node_option nd_option() {
    node_option o = flag_option("-nd", &node_fields::nd, &node_record::nd);
    o.read = read_nd;
    return o;
}

node_option family_option() {
    // With -1 as the not-given value, AF_UNSPEC taken from a defnode still counts as given.
    node_option o = value_option("-4", AF_INET, "-6", AF_INET6, &node_fields::address_family,
                                 &node_record::address_family, -1);
    o.read = read_family;
    o.dump = dump_nothing;
    return o;
}

node_option tls_option() {
    node_option o = flag_option("-tls", &node_fields::tls, &node_record::tls);
    o.dump = dump_tls;
    return o;
}

const std::array<node_option, 11>& table() {
    // Built once, on the first call. The array size must match the number of rows: with too few,
    // the rest would be zeroed rows whose function pointers are null. Row order is also dump
    // order.
    static const std::array<node_option, 11> rows = {
        flag_option("-nr", &node_fields::nr, &node_record::nr),
        nd_option(),
        value_option("-md", 1, "-nomd", -1, &node_fields::md, &node_record::md, 0),
        value_option("-hc", 1, "-nohc", -1, &node_fields::hc, &node_record::hc, 0),
        flag_option("-noproxy", &node_fields::noproxy, &node_record::noproxy),
        value_option("-ip", 1, "-sip", 2, &node_fields::ip, &node_record::ip, -1),
        family_option(),
        node_option{{"-bw", nullptr}, read_bandwidth, give_nothing, rates_from_defnode, renew_rates,
                    dump_rates},
        tls_option(),
        node_option{{"-tls-pin", nullptr}, read_pin, give_pins, pins_from_defnode, renew_pins,
                    dump_pins},
        node_option{{"-crypt", nullptr}, read_obsolete, give_nothing, from_defnode_nothing,
                    renew_nothing, dump_nothing},
    };
    return rows;
}

}  // namespace

// The span stays valid because the rows are static.
std::span<const node_option> node_options() { return table(); }

// Whole words are compared, so abbreviations are not found. `-NOMD` gives the -md row with `which`
// 1, and thus the value -1; when nothing matches, `which` is left untouched.
const node_option* find_node_option(const std::string& word, int& which) {
    for (const node_option& o : table())
        for (int k = 0; k < 2; ++k)
            if (o.words[k] && equal_nocase(word, o.words[k])) {
                which = k;
                return &o;
            }
    return nullptr;
}

}  // namespace vornd
