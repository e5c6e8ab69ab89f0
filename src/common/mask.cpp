// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/mask.h"

namespace vornd {
namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool same_char(char a, char b, bool ignore_case) {
    return ignore_case ? upper(a) == upper(b) : a == b;
}

// The position of the "]" that closes the class opened at `open`, or npos.
std::size_t class_end(std::string_view p, std::size_t open) {
    for (std::size_t i = open + 1; i < p.size(); ++i) {
        if (p[i] == '\\') ++i;
        else if (p[i] == ']') return i;
    }
    return std::string_view::npos;
}

// Whether the class between `first` and `close` (exclusive) covers c; exact bytes.
bool class_covers(std::string_view p, std::size_t first, std::size_t close, unsigned char c) {
    std::size_t i = first;
    auto item = [&](std::size_t& at) {
        if (p[at] == '\\' && at + 1 < close) ++at;
        return static_cast<unsigned char>(p[at++]);
    };
    while (i < close) {
        unsigned char lo = item(i);
        unsigned char hi = lo;
        if (i + 1 < close && p[i] == '-') {
            ++i;
            hi = item(i);
        }
        if (c >= lo && c <= hi) return true;
    }
    return false;
}

// Whether the one-character item at p[pi] ("?", "\\x", a class or an ordinary
// character) covers c; `next` is set to the position after the item.
bool item_covers(std::string_view p, std::size_t pi, char c, bool ignore_case, std::size_t& next) {
    char pc = p[pi];
    if (pc == '?') {
        next = pi + 1;
        return true;
    }
    if (pc == '\\' && pi + 1 < p.size()) {
        next = pi + 2;
        return p[pi + 1] == c;
    }
    if (pc == '[') {
        std::size_t close = class_end(p, pi);
        if (close != std::string_view::npos) {
            next = close + 1;
            bool inverted = pi + 1 < close && p[pi + 1] == '!';
            std::size_t first = pi + (inverted ? 2 : 1);
            return class_covers(p, first, close, static_cast<unsigned char>(c)) != inverted;
        }
    }
    next = pi + 1;
    return same_char(pc, c, ignore_case);
}

// Every item but "*" takes exactly one character, so on a mismatch it is enough to let
// the last "*" seen take one character more: time is bounded by pattern times text.
bool match_from(std::string_view p, std::string_view t, bool ignore_case) {
    constexpr std::size_t none = std::string_view::npos;
    std::size_t pi = 0, ti = 0;
    std::size_t star_pi = none, star_ti = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star_pi = ++pi;
            star_ti = ti;
            continue;
        }
        std::size_t next = 0;
        if (pi < p.size() && item_covers(p, pi, t[ti], ignore_case, next)) {
            pi = next;
            ++ti;
            continue;
        }
        if (star_pi == none) return false;
        pi = star_pi;
        ti = ++star_ti;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

bool match_any(std::string_view name, std::initializer_list<std::string_view> masks) {
    for (std::string_view m : masks)
        if (match_mask(m, name, true)) return true;
    return false;
}

}  // namespace

bool match_mask(std::string_view pattern, std::string_view text, bool ignore_case) {
    return match_from(pattern, text, ignore_case);
}

const std::string* first_matching_mask(std::string_view text, const std::vector<std::string>& masks) {
    for (const std::string& m : masks)
        if (match_mask(m, text, true)) return &m;
    return nullptr;
}

bool is_packet_name(std::string_view name) { return match_mask("*.pkt", name, true); }
bool is_request_name(std::string_view name) { return match_mask("*.req", name, true); }
bool is_tic_name(std::string_view name) { return match_mask("*.?ic", name, true); }

bool is_arcmail_name(std::string_view name) {
    return match_any(name, {"*.su?", "*.mo?", "*.tu?", "*.we?", "*.th?", "*.fr?", "*.sa?"});
}

}  // namespace vornd
