// SPDX-License-Identifier: GPL-2.0-or-later
#include "config/rates.h"

#include <climits>

#include "common/text.h"

namespace vornd {

// Converts rates between text and a single long, where 0 means "-", a positive value is an
// absolute rate and a negative one a percentage, and maps address type words to bit sets and back.
// The sign alone tells the two kinds of rate apart, so parse_rate and format_rate must agree on
// it.
std::optional<long> parse_rate(std::string_view word, std::string& rest) {
    rest.clear();
    if (word == "-") return 0;
    std::size_t pos = 0;
    long value = 0;
    while (pos < word.size() && word[pos] >= '0' && word[pos] <= '9') {
        int digit = word[pos++] - '0';
        // Clamps to LONG_MAX instead of overflowing, and stays there however many digits follow.
        value = value > (LONG_MAX - digit) / 10 ? LONG_MAX : value * 10 + digit;
    }
    if (pos == 0) {
        rest = std::string(word);
        return std::nullopt;
    }
    std::string_view tail = word.substr(pos);
    if (tail.empty()) return value;
    if (tail.size() == 1) {
        switch (tail[0]) {
            case 'k': case 'K': return value > LONG_MAX / 1024 ? LONG_MAX : value * 1024;
            case 'm': case 'M': return value > LONG_MAX / 1048576 ? LONG_MAX : value * 1048576;
            case '%': return -value;
        }
    }
    rest = std::string(tail);
    return std::nullopt;
}

std::string format_rate(long rate) {
    if (rate == 0) return "-";
    if (rate < 0) return std::to_string(-rate) + "%";
    // Tested before k so that the largest unit wins: 2097152 gives "2M", 10240 "10k" and 1536
    // stays "1536".
    if (rate % 1048576 == 0) return std::to_string(rate / 1048576) + "M";
    if (rate < 1024 || rate % 1024 != 0) return std::to_string(rate);
    return std::to_string(rate / 1024) + "k";
}

namespace {

struct type_name {
    const char* name;
    int bits;
};
constexpr type_name type_names[] = {
    {"all", 15}, {"secure", 4}, {"unsecure", 8}, {"listed", 1}, {"unlisted", 2},
};

}  // namespace

const char* address_type_name(int type) {
    for (const type_name& t : type_names)
        if (t.bits == type) return t.name;
    return "???";
}

int parse_address_type(std::string_view word) {
    for (const type_name& t : type_names)
        if (equal_nocase(word, t.name)) return t.bits;
    return 0;
}

}  // namespace vornd
