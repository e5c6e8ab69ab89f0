// SPDX-License-Identifier: GPL-2.0-or-later
#include "config/keywords.h"
#include "config/ports.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "common/address.h"
#include "config/addresses.h"
#include "host/files.h"
#include "common/text.h"
#include "config/rates.h"
#include "config/config_error.h"
#include "log/log.h"

namespace vornd {
namespace {

// Turns the words of a configuration line into settings and holds the table of keywords. An entry
// found with find_keyword carries the handler, which takes the entry, the words after the keyword
// and the config_set being filled, and returns 0 or the result of config_error. General handlers
// write through the entry's member pointer and read arg1 and arg2 as limits or variants, so one
// function serves many keywords; special ones name their field themselves. List settings grow in
// the order read, and an address without a domain needs a domain defined before it. The same table
// drives the listing.
int arguments_required(int count) { return config_error("%d argument(s) required", count); }
int syntax_incorrect(const keyword_entry& kw) {
    return config_error("the syntax is incorrect for '%s'", kw.name);
}

// Runs after log, loglevel and conlog are stored, so during the first load logging follows each of
// them at once. At a later load, and in a check-only run, the running log is left alone.
void apply_log_settings(const config_set& work) {
    if (loading_first_config() && !current_config_switches().check_only)
        set_log_params(work.loglevel, work.conlog, work.log, {});
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Digits with an optional leading "-", saturated at the int range.
bool parse_int_word(std::string_view word, long long& value) {
    std::size_t pos = word.starts_with('-') ? 1 : 0;
    // An empty word and a lone "-" both hold no digits and are refused here.
    if (pos == word.size()) return false;
    long long v = 0;
    for (std::size_t i = pos; i < word.size(); ++i) {
        if (!is_digit(word[i])) return false;
        // Once v reaches LLONG_MAX / 100, further digits are checked but not added, which keeps v
        // * 10 from overflowing. By then v is far beyond the int range, so clamp_to_int still
        // gives INT_MAX or INT_MIN.
        if (v < LLONG_MAX / 100) v = v * 10 + (word[i] - '0');
    }
    value = pos ? -v : v;
    return true;
}

int clamp_to_int(long long v) {
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// Both limits are inclusive, and no_bound switches its side off. With 0 and 9, as for zlevel, 9
// passes and 10 fails.
bool in_bounds(long v, const keyword_entry& kw) {
    bool low_ok = kw.arg1 == no_bound || v >= kw.arg1;
    bool high_ok = kw.arg2 == no_bound || v <= kw.arg2;
    return low_ok && high_ok;
}

void strip_trailing_separators(std::string& path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
}

// arg1 picks the treatment: plain text is copied with arg2 as its size, a file name may not end in
// a separator, and otherwise the path must be an existing directory. A path is assigned after its
// checks, so a refused one leaves the earlier setting in place.
int handle_text(const keyword_entry& kw, word_list words, config_set& work) {
    if (words.size() != 1) return arguments_required(1);
    std::string& target = work.*kw.text;
    if (kw.arg1 == text_plain) {
        copy_bounded(target, words[0], static_cast<std::size_t>(kw.arg2));
        return 0;
    }
    std::string path = cut_text(words[0], max_path_length);
    if (kw.arg1 == text_file) {
        if (!path.empty() && (path.back() == '/' || path.back() == '\\'))
            return config_error("unexpected `%c' at the end of filename", path.back());
    } else {
        // Trailing separators go before the test, so in/ and in are stored alike.
        strip_trailing_separators(path);
        if (!is_directory(path)) return config_error("%s: incorrect directory", path.c_str());
    }
    target = std::move(path);
    return 0;
}

int handle_log(const keyword_entry& kw, word_list words, config_set& work) {
    // The path has to be stored first, because apply_log_settings passes work.log on.
    if (handle_text(kw, words, work) != 0) return -1;
    apply_log_settings(work);
    return 0;
}

// The number is clamped to int before the range check: 99999999999 becomes 2147483647, which
// passes where the upper side is no_bound and fails against 65535. It is also stored before the
// check, so after an error `work` may hold a refused value.
int handle_number(const keyword_entry& kw, word_list words, config_set& work) {
    if (words.size() != 1) return arguments_required(1);
    long long value = 0;
    if (!parse_int_word(words[0], value)) return config_error("%s: expecting a number", words[0].c_str());
    int stored = clamp_to_int(value);
    work.*kw.number = stored;
    if (!in_bounds(stored, kw)) return config_error("%i: incorrect value", stored);
    if (kw.number == &config_set::loglevel || kw.number == &config_set::conlog) apply_log_settings(work);
    return 0;
}

// The word of an interval setting: 0 with the value, or -1 after the message.
int read_interval(word_list words, long& value) {
    if (words.size() != 1) return arguments_required(1);
    if (!parse_interval(words[0], value))
        return config_error("%s: expecting a time interval", words[0].c_str());
    return 0;
}

// Like handle_number this stores before it checks, but the range is tested on the full seconds and
// not on the clamped ones.
int handle_interval(const keyword_entry& kw, word_list words, config_set& work) {
    long value = 0;
    if (read_interval(words, value) != 0) return -1;
    work.*kw.number = clamp_to_int(value);
    if (!in_bounds(value, kw)) return config_error("%s: incorrect value", words[0].c_str());
    return 0;
}

// The setting is an optional, which keeps an unset offset distinct from 0. The table allows 43200
// seconds either way, so -5h is stored as -18000 and 13h, which is 46800, is refused.
int handle_tzoff(const keyword_entry& kw, word_list words, config_set& work) {
    long value = 0;
    if (read_interval(words, value) != 0) return -1;
    work.tzoff = value;
    if (!in_bounds(value, kw)) return config_error("%s: incorrect value", words[0].c_str());
    return 0;
}

// A number the system's look-up would wrap to another port.
int port_out_of_range(const keyword_entry& kw, const std::string& word) {
    return config_error("%s %s: a port number is 1 to 65535", kw.name, word.c_str());
}

int handle_port(const keyword_entry& kw, word_list words, config_set& work) {
    if (words.size() != 1) return arguments_required(1);
    // This test must come before lookup_port, which could turn 65616 into port 80, as 65616 -
    // 65536 is 80.
    if (port_number_out_of_range(words[0])) return port_out_of_range(kw, words[0]);
    std::optional<std::string> port = lookup_port(words[0]);
    if (!port) return config_error("%s: bad port number", words[0].c_str());
    copy_bounded(work.*kw.text, *port, max_port_text + 1);
    return 0;
}

// A flag takes no words, and there is none for switching it off: naming the keyword sets it.
int handle_flag(const keyword_entry& kw, word_list words, config_set& work) {
    if (!words.empty()) return syntax_incorrect(kw);
    work.*kw.flag = true;
    return 0;
}

int handle_mask_list(const keyword_entry& kw, word_list words, config_set& work) {
    if (words.empty()) return syntax_incorrect(kw);
    std::vector<std::string>& masks = work.*kw.masks;
    // Masks are added to those already held, so a keyword given on several lines gathers them all.
    masks.insert(masks.end(), words.begin(), words.end());
    return 0;
}

int handle_domain(const keyword_entry&, word_list words, config_set& work) {
    // The message comes back in this string and is passed on through "%s", because a percent sign
    // in it would otherwise be read as a format.
    std::string error;
    if (add_domain(std::vector<std::string>(words.begin(), words.end()), work.domains, error) != 0)
        return config_error("%s", error.c_str());
    return 0;
}

// Words are taken one by one, so those before a bad word are already in work.addresses when the
// error is returned. A negative zone, net or node counts as missing and is refused; the point is
// not checked.
int handle_address(const keyword_entry& kw, word_list words, config_set& work) {
    if (words.empty()) return syntax_incorrect(kw);
    for (const std::string& word : words) {
        std::optional<ftn_address> addr = parse_ftn_address(word, work.domains);
        if (!addr) return config_error("%s: the address cannot be parsed", word.c_str());
        if (addr->zone < 0 || addr->net < 0 || addr->node < 0)
            return config_error("%s: must be at least a 4D address", word.c_str());
        warn_undefined_domain(word, *addr, work);
        // A missing domain is worked out from the zone, the addresses taken so far and the domain
        // list, which is why a domain must be defined first. This comes before the duplicate
        // search so that an address written with and without its domain can be recognised as the
        // same.
        if (addr->domain.empty()) {
            if (work.domains.empty()) return config_error("at least one domain must be defined first");
            addr->domain = zone_domain(addr->zone, work.addresses, work.domains);
        }
        bool duplicate = false;
        for (const ftn_address& own : work.addresses)
            if (compare_ftn_address(own, *addr) == 0) duplicate = true;
        // A repeat is logged and dropped without an error, so the rest of the line is still read.
        if (duplicate)
            write_log(2, "Duplicate address %s in config ignored", word.c_str());
        else
            work.addresses.push_back(std::move(*addr));
    }
    return 0;
}

// Makes one event for each mask, all with the same target: "!run *.a *.b" gives two immediate
// events for run, with the "!" removed. arg1 decides whether the target is a flag path or a
// command; the other field stays empty, and print_events relies on that.
int handle_flag_exec(const keyword_entry& kw, word_list words, config_set& work) {
    if (words.size() < 2) return syntax_incorrect(kw);
    std::string target = words[0];
    bool immediate = target.starts_with('!');
    if (immediate) target.erase(0, 1);
    for (std::size_t i = 1; i < words.size(); ++i) {
        event_entry e;
        (kw.arg1 == 'f' ? e.flag_path : e.command) = target;
        e.mask = words[i];
        e.immediate = immediate;
        work.events.push_back(std::move(e));
    }
    return 0;
}

int handle_ftrans(const keyword_entry&, word_list words, config_set& work) {
    if (words.size() != 2) return arguments_required(2);
    work.ftrans.push_back({words[0], words[1]});
    return 0;
}

// One word from a fixed list of names, stored as its position.
int handle_choice(const keyword_entry& kw, word_list words, int& target,
                  std::initializer_list<const char*> names) {
    if (words.size() == 1) {
        int value = 0;
        for (const char* name : names) {
            if (equal_nocase(words[0], name)) {
                // Positions count from 0, so upper in the inboundcase list is 1. Reordering the
                // names changes what a stored number means.
                target = value;
                return 0;
            }
            ++value;
        }
    }
    return syntax_incorrect(kw);
}

int handle_inboundcase(const keyword_entry& kw, word_list words, config_set& work) {
    // print_value holds the same names in the same order; change both together.
    return handle_choice(kw, words, work.inboundcase, {"save", "upper", "lower", "mixed"});
}

int handle_dont_send_empty(const keyword_entry& kw, word_list words, config_set& work) {
    // Stored as 0 for no, 1 for arcmail and 2 for yes.
    return handle_choice(kw, words, work.dont_send_empty, {"no", "arcmail", "yes"});
}

// The optional address type that leads skip and limit-rate: 0, or -1 after the message.
int read_leading_type(word_list words, std::size_t& pos, int& type) {
    type = addr_all;
    // The first letter gives a type away: a skip size starts with a digit, "!" or "-", so the two
    // cannot be confused. Without a type `pos` stays where it is and addr_all applies.
    if (pos < words.size() && !words[pos].empty() && is_letter(words[pos][0])) {
        type = parse_address_type(words[pos]);
        if (type == 0) return config_error("incorrect address type '%s'", words[pos].c_str());
        ++pos;
    }
    return 0;
}

// Reads an optional type, a size and one or more masks, and stores one rule for each mask. "!10
// *.zip" gives size 10240 with destructive set, while a size of "-" is kept as -1.
int handle_skip(const keyword_entry& kw, word_list words, config_set& work) {
    std::size_t pos = 0;
    int type = addr_all;
    if (read_leading_type(words, pos, type) != 0) return -1;
    if (pos == words.size()) return syntax_incorrect(kw);

    const std::string& size_word = words[pos++];
    std::int64_t size = -1;
    bool destructive = false;
    if (size_word != "-") {
        std::string_view digits = size_word;
        if (digits.starts_with('!')) {
            destructive = true;
            digits.remove_prefix(1);
        }
        // A digit must follow the optional "!", so "!-" and a lone "!" are refused.
        if (digits.empty() || !is_digit(digits[0]))
            return config_error("%s: expecting a number", size_word.c_str());
        std::int64_t kib = 0;
        // The count stops at INT64_MAX / 1024, the largest that can be multiplied by 1024 without
        // overflow. The test leaves room for one more digit: at or below its limit, kib * 10 + 9
        // still fits.
        for (std::size_t i = 0; i < digits.size() && is_digit(digits[i]); ++i)
            kib = kib > (INT64_MAX / 1024 - 9) / 10 ? INT64_MAX / 1024 : kib * 10 + (digits[i] - '0');
        size = kib * 1024;
    }
    if (pos == words.size()) return config_error("expecting at least one filemask");
    for (; pos < words.size(); ++pos) work.skip.push_back({words[pos], type, size, destructive});
    return 0;
}

int handle_skipmask(const keyword_entry&, word_list words, config_set& work) {
    write_log(1, "%s: line %d: warning: option skipmask is obsolete, use skip instead",
              config_error_file().c_str(), config_error_line());
    if (words.empty()) return config_error("expecting at least one filemask");
    // Stores the same rule as "skip !0" with this mask: size 0, destructive, for addr_all.
    for (const std::string& mask : words) work.skip.push_back({mask, addr_all, 0, true});
    return 0;
}

// hide-aka and present-aka feed one list, so their order among each other is kept; arg1 is 2 for
// present-aka. A leading "!" on the mask moves into `inverted`, and the mask is stored without it.
int handle_aka(const keyword_entry& kw, word_list words, config_set& work) {
    if (words.size() != 2) return arguments_required(2);
    aka_rule rule;
    if (read_config_address(words[0], work, rule.own) != 0) return -1;
    rule.present = kw.arg1 == 2;
    rule.mask = words[1];
    if (rule.mask.starts_with('!')) {
        rule.inverted = true;
        rule.mask.erase(0, 1);
    }
    work.aka_rules.push_back(std::move(rule));
    return 0;
}

// zallow and zdeny share one list in the order read, and arg1 of 1 marks a denial.
int handle_zrule(const keyword_entry& kw, word_list words, config_set& work) {
    if (words.empty()) return config_error("at least one mask expected");
    for (const std::string& mask : words) work.zrules.push_back({mask, kw.arg1 == 1});
    return 0;
}

int handle_limit_rate(const keyword_entry& kw, word_list words, config_set& work) {
    std::size_t pos = 0;
    int type = addr_all;
    if (read_leading_type(words, pos, type) != 0) return -1;
    // The position is tested before each words[pos] is read, since a line may end after the type
    // or after the rate.
    if (pos == words.size()) return syntax_incorrect(kw);
    std::string rest;
    std::optional<long> rate = parse_rate(words[pos++], rest);
    if (!rate) return config_error("syntax error near '%s'", rest.c_str());
    if (pos == words.size()) return config_error("expecting at least one filemask");
    for (; pos < words.size(); ++pos) work.limit_rate.push_back({type, *rate, words[pos]});
    return 0;
}

// Whether the first word is an address type decides how many words are needed: type and extension,
// or the extension alone. A word that names a type counts as one even when it stands alone, and
// then the extension is missing. A leading dot is dropped, so .pkt and pkt store the same text.
int handle_check_pkthdr(const keyword_entry& kw, word_list words, config_set& work) {
    if (words.empty()) return syntax_incorrect(kw);
    int type = parse_address_type(words[0]);
    std::size_t needed = type ? 2 : 1;
    if (words.size() != needed) return arguments_required(static_cast<int>(needed));
    std::string ext = words[needed - 1];
    if (ext.starts_with('.')) ext.erase(0, 1);
    work.check_pkthdr_type = type ? type : addr_all;
    work.check_pkthdr = std::move(ext);
    return 0;
}

// The most failed logins `login-penalty` may wait for.
constexpr long max_penalty_failures = 1000;

// `login-penalty` failures seconds, or 0 alone for no penalties.
int handle_login_penalty(const keyword_entry&, word_list words, config_set& work) {
    // The seconds keep their earlier value here; print_value leaves them out when the failures are
    // 0.
    if (words.size() == 1 && words[0] == "0") {
        work.login_penalty_failures = 0;
        return 0;
    }
    if (words.size() != 2) return arguments_required(2);
    long failures = 0, seconds = 0;
    const std::string& count = words[0];
    // The order of these tests matters: std::stol throws on text it cannot convert, so length and
    // digits are checked first. Four characters are enough for the limit, so 1000 passes and 1001
    // fails, as does 0 when seconds follow it.
    if (count.empty() || count.size() > 4 || count.find_first_not_of("0123456789") != std::string::npos ||
        (failures = std::stol(count)) < 1 || failures > max_penalty_failures)
        return config_error("%s: incorrect value", words[0].c_str());
    if (!parse_interval(words[1], seconds) || seconds < 1)
        return config_error("%s: incorrect value", words[1].c_str());
    work.login_penalty_failures = static_cast<int>(failures);
    work.login_penalty_seconds = clamp_to_int(seconds);
    return 0;
}

// The longest host text kept, as in a host list entry.
constexpr std::size_t max_listen_host = 254;

// A listening word, [address:]port, the address an IPv4 literal or name, or an IPv6
// literal in brackets: 0 with the host (empty: none given) and the checked port.
int parse_listen_word(const keyword_entry& kw, word_list words, std::string& host_out, std::string& port_out) {
    if (words.size() != 1) return arguments_required(1);
    std::string_view word = words[0];
    std::string_view host, port = word;
    // In [::1]:8080 the bracket closes at position 4, so the host is the three characters after
    // the opening one and the port starts at position 6. A ":" must follow the bracket, so [::1]
    // alone is refused.
    if (word.starts_with('[')) {
        std::size_t close = word.find(']');
        if (close == std::string_view::npos || close + 1 >= word.size() || word[close + 1] != ':')
            return config_error("%s: expecting [address:]port", words[0].c_str());
        host = word.substr(1, close - 1);
        port = word.substr(close + 2);
    } else if (std::size_t colon = word.rfind(':'); colon != std::string_view::npos) {
        host = word.substr(0, colon);
        port = word.substr(colon + 1);
        // The split is at the last colon. Another colon before it means an IPv6 address without
        // brackets, where ::1:80 could be a host with a port or one whole address.
        if (host.find(':') != std::string_view::npos)
            return config_error("%s: an IPv6 address goes in brackets", words[0].c_str());
    }
    if (port.empty()) return config_error("%s: bad port number", words[0].c_str());
    if (port_number_out_of_range(port)) return port_out_of_range(kw, words[0]);
    std::optional<std::string> checked = lookup_port(port);
    if (!checked) return config_error("%s: bad port number", words[0].c_str());
    // Both results are written after the last check, so a refused line changes neither. A line
    // with a port alone clears the host of an earlier line.
    host_out = cut_text(host, max_listen_host);
    copy_bounded(port_out, *checked, max_port_text + 1);
    return 0;
}

// `tls-iport` [address:]port.
int handle_tls_listen(const keyword_entry& kw, word_list words, config_set& work) {
    return parse_listen_word(kw, words, work.tls_listen_host, work.tls_iport);
}

// `status-listen` [address:]port.
int handle_status_listen(const keyword_entry& kw, word_list words, config_set& work) {
    return parse_listen_word(kw, words, work.status_listen_host, work.status_port);
}

// `umask` octal-mode: at most 0777.
int handle_umask(const keyword_entry&, word_list words, config_set& work) {
    if (words.size() != 1) return arguments_required(1);
    const std::string& word = words[0];
    if (word.empty() || word.size() > 4 || word.find_first_not_of("01234567") != std::string::npos)
        return config_error("%s: expecting an octal mode (such as 007)", word.c_str());
    // At most four octal digits get this far, so the conversion cannot overflow: 7777 is 4095.
    const long mode = std::strtol(word.c_str(), nullptr, 8);
    // Four digits can still exceed the limit: 1000 is 512, while 0777 is 511.
    if (mode > 0777) return config_error("%s: expecting an octal mode (such as 007)", word.c_str());
    work.umask = static_cast<int>(mode);
    return 0;
}

using K = keyword_kind;
using C = config_set;

// The initializers are positional: name, kind, handler, then the text, number, flag and mask list
// pointers, then arg1 and arg2. This builder and the next three set the one pointer their handler
// follows and leave the others null. For text, arg1 is the treatment and arg2 the size.
keyword_entry text(const char* name, std::string C::*field, int kind, int size = 260) {
    return {name, K::text, handle_text, field, nullptr, nullptr, nullptr, kind, size};
}
// min and max become the arg1 and arg2 that in_bounds reads; no_bound leaves a side open.
keyword_entry number(const char* name, int C::*field, int min, int max) {
    return {name, K::number, handle_number, nullptr, field, nullptr, nullptr, min, max};
}
// Field and limits are in seconds.
keyword_entry interval(const char* name, int C::*field, int min, int max) {
    return {name, K::interval, handle_interval, nullptr, field, nullptr, nullptr, min, max};
}
keyword_entry flag(const char* name, bool C::*field) {
    return {name, K::flag, handle_flag, nullptr, nullptr, field, nullptr, 0, 0};
}
// No member pointer is set, so the handler and the print_value case must name the field
// themselves. `variant` becomes arg1, by which a shared handler tells its keywords apart.
keyword_entry special(const char* name, K kind, keyword_handler handler, int variant = 0) {
    return {name, kind, handler, nullptr, nullptr, nullptr, nullptr, variant, 0};
}

const std::vector<keyword_entry>& table() {
    // Built once, at the first call, and constant from then on, so pointers to its entries stay
    // valid. The order here is the order of the listing. A new entry needs a kind whose
    // print_value case follows the same pointer as its handler.
    static const std::vector<keyword_entry> entries = {
        special("include", K::include, handle_include),
        {"passwords", K::not_shown, handle_text, &C::passwords, nullptr, nullptr, nullptr, text_file, 260},
        {"log", K::log, handle_log, &C::log, nullptr, nullptr, nullptr, text_file, 260},
        number("loglevel", &C::loglevel, 0, no_bound),
        number("conlog", &C::conlog, 0, no_bound),
        text("binlog", &C::binlog, text_file),
        text("fdinhist", &C::fdinhist, text_file),
        text("fdouthist", &C::fdouthist, text_file),
        {"tzoff", K::tzoff, handle_tzoff, nullptr, nullptr, nullptr, nullptr, -43200, 43200},
        special("domain", K::domain, handle_domain),
        special("address", K::address, handle_address),
        text("sysname", &C::sysname, text_plain, 120),
        text("bindaddr", &C::bindaddr, text_plain, 16),
        text("sysop", &C::sysop, text_plain, 120),
        text("location", &C::location, text_plain, 120),
        text("nodeinfo", &C::nodeinfo, text_plain, 120),
        {"iport", K::port, handle_port, &C::iport, nullptr, nullptr, nullptr, 0, 81},
        {"oport", K::port, handle_port, &C::oport, nullptr, nullptr, nullptr, 0, 81},
        interval("rescan-delay", &C::rescan_delay, 1, no_bound),
        interval("call-delay", &C::call_delay, 1, no_bound),
        interval("timeout", &C::timeout, 1, no_bound),
        number("oblksize", &C::oblksize, 128, 32767),
        number("maxservers", &C::maxservers, 0, no_bound),
        interval("login-timeout", &C::login_timeout, 1, no_bound),
        special("login-penalty", K::login_penalty, handle_login_penalty),
        number("maxclients", &C::maxclients, 0, no_bound),
        text("inbound", &C::inbound, text_dir),
        text("inbound-nonsecure", &C::inbound_nonsecure, text_dir),
        text("temp-inbound", &C::temp_inbound, text_dir),
        special("node", K::node, handle_node),
        special("defnode", K::defnode, handle_defnode),
        flag("kill-dup-partial-files", &C::kill_dup_partial_files),
        interval("kill-old-partial-files", &C::kill_old_partial_files, 1, no_bound),
        interval("kill-old-bsy", &C::kill_old_bsy, 1, no_bound),
        flag("local-outbound", &C::local_outbound),
        flag("percents", &C::percents),
        number("minfree", &C::minfree, 0, no_bound),
        number("minfree-nonsecure", &C::minfree_nonsecure, 0, no_bound),
        special("flag", K::flag_exec, handle_flag_exec, 'f'),
        special("exec", K::flag_exec, handle_flag_exec, 'e'),
        flag("printq", &C::printq),
        number("try", &C::tries, 0, 65535),
        interval("hold", &C::hold, 0, no_bound),
        interval("hold-skipped", &C::hold_skipped, 0, no_bound),
        flag("backresolv", &C::backresolv),
        text("pid-file", &C::pid_file, text_file),
        special("umask", K::umask, handle_umask),
        text("proxy", &C::proxy, text_plain, 295),
        text("socks", &C::socks, text_plain, 295),
        special("ftrans", K::ftrans, handle_ftrans),
        flag("send-if-pwd", &C::send_if_pwd),
        text("root-domain", &C::root_domain, text_plain, 255),
        flag("prescan", &C::prescan),
        interval("connect-timeout", &C::connect_timeout, 0, no_bound),
        text("filebox", &C::filebox, text_dir),
        text("brakebox", &C::brakebox, text_dir),
        flag("deletebox", &C::deletebox),
        special("skip", K::skip, handle_skip, 0),
        special("skipmask", K::skip, handle_skipmask, 1),
        special("inboundcase", K::inboundcase, handle_inboundcase),
        flag("deletedirs", &C::deletedirs),
        {"overwrite", K::mask_list, handle_mask_list, nullptr, nullptr, nullptr, &C::overwrite, 0, 0},
        special("dont-send-empty", K::not_shown, handle_dont_send_empty),
        special("share", K::share, handle_share),
        special("check-pkthdr", K::check_pkthdr, handle_check_pkthdr),
        flag("aso", &C::aso),
        {"nolog", K::mask_list, handle_mask_list, nullptr, nullptr, nullptr, &C::nolog, 0, 0},
        special("hide-aka", K::hide_aka, handle_aka, 1),
        special("present-aka", K::present_aka, handle_aka, 2),
        number("zlevel", &C::zlevel, 0, 9),
        number("zminsize", &C::zminsize, 0, no_bound),
        special("zallow", K::zallow, handle_zrule, 0),
        special("zdeny", K::zdeny, handle_zrule, 1),
        special("limit-rate", K::limit_rate, handle_limit_rate),
        special("tls-iport", K::tls_listen, handle_tls_listen),
        {"tls-oport", K::port, handle_port, &C::tls_oport, nullptr, nullptr, nullptr, 0, 81},
        text("tls-certificate", &C::tls_certificate, text_file),
        text("tls-key", &C::tls_key, text_file),
        text("tls-ca-file", &C::tls_ca_file, text_file),
        special("status-listen", K::status_listen, handle_status_listen),
        {"status-token", K::hidden_text, handle_text, &C::status_token, nullptr, nullptr, nullptr, text_plain, 257},
    };
    return entries;
}

}  // namespace

// Adds up groups of digits with an optional unit letter: 1h30m is 3600 + 1800 = 5400, and 1h30 is
// 3630. A leading "-" negates the whole sum. An empty word, a lone "-" or a letter without digits
// is refused, and `value` is then left unchanged.
bool parse_interval(std::string_view word, long& value) {
    std::size_t pos = word.starts_with('-') ? 1 : 0;
    if (pos == word.size()) return false;
    long long total = 0;
    while (pos < word.size()) {
        if (!is_digit(word[pos])) return false;
        long long group = 0;
        // The cap on a group keeps its product with the largest unit, 604800, within long long.
        for (; pos < word.size() && is_digit(word[pos]); ++pos)
            group = std::min(group * 10 + (word[pos] - '0'), 1000000000000LL);
        long long unit = 1;
        // A group without a letter counts as seconds. That can happen just at the end of the word,
        // since any other character here must be a unit.
        if (pos < word.size()) {
            switch (word[pos]) {
                case 'w': case 'W': unit = 604800; break;
                case 'd': case 'D': unit = 86400; break;
                case 'h': case 'H': unit = 3600; break;
                case 'm': case 'M': unit = 60; break;
                case 's': case 'S': unit = 1; break;
                default: return false;
            }
            ++pos;
        }
        total += group * unit;
        // Capping at half of LONG_MAX after each group leaves room to add the next one, and the
        // result can be negated without overflow.
        if (total > LONG_MAX / 2) total = LONG_MAX / 2;
    }
    value = static_cast<long>(word.starts_with('-') ? -total : total);
    return true;
}

std::span<const keyword_entry> keyword_table() { return table(); }


// Names are compared without regard to case, and the first match in table order is returned. An
// unknown name gives nullptr, so the result must be tested before use.
const keyword_entry* find_keyword(std::string_view name) {
    for (const keyword_entry& kw : table())
        if (equal_nocase(name, kw.name)) return &kw;
    return nullptr;
}

// Finds the one keyword within two edits of a mistyped name: tymeout gives timeout. When two are
// equally near, neither is chosen: xport is one edit from both iport and oport, so the result is
// nullptr.
const keyword_entry* closest_keyword(std::string_view name) {
    constexpr std::size_t most_slips = 2;
    const keyword_entry* best = nullptr;
    // Starting one above the limit means a keyword three or more edits away cannot become `best`.
    std::size_t best_distance = most_slips + 1;
    bool tied = false;
    for (const keyword_entry& kw : table()) {
        const std::size_t d = edit_distance_nocase(name, kw.name);
        if (d < best_distance) {
            best = &kw;
            best_distance = d;
            // A nearer keyword cancels a tie between worse ones.
            tied = false;
        } else if (d == best_distance) {
            tied = true;
        }
    }
    return tied ? nullptr : best;
}

}  // namespace vornd
