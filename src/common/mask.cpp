#include "common/mask.h"

namespace vornd {
namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool same_char(char a, char b, bool ignore_case) {
    return ignore_case ? upper(a) == upper(b) : a == b;
}

bool is_ordinary(char c) { return c != '?' && c != '*' && c != '[' && c != '\\'; }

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

bool match_from(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti,
                bool ignore_case) {
    while (pi < p.size()) {
        char pc = p[pi];
        if (pc == '?') {
            if (ti == t.size()) return false;
            ++pi, ++ti;
        } else if (pc == '\\' && pi + 1 < p.size()) {
            if (ti == t.size() || p[pi + 1] != t[ti]) return false;
            pi += 2, ++ti;
        } else if (pc == '[' && class_end(p, pi) != std::string_view::npos) {
            std::size_t close = class_end(p, pi);
            if (ti == t.size()) return false;
            bool inverted = pi + 1 < close && p[pi + 1] == '!';
            std::size_t first = pi + (inverted ? 2 : 1);
            bool covered = class_covers(p, first, close, static_cast<unsigned char>(t[ti]));
            if (covered == inverted) return false;
            pi = close + 1, ++ti;
        } else if (pc == '*') {
            ++pi;
            if (pi == p.size()) return true;
            if (is_ordinary(p[pi])) {
                while (ti < t.size() && !same_char(p[pi], t[ti], ignore_case)) ++ti;
                if (ti == t.size()) return false;
            }
            for (; ti <= t.size(); ++ti)
                if (match_from(p, pi, t, ti, ignore_case)) return true;
            return false;
        } else {
            if (ti == t.size() || !same_char(pc, t[ti], ignore_case)) return false;
            ++pi, ++ti;
        }
    }
    return ti == t.size();
}

bool match_any(std::string_view name, std::initializer_list<std::string_view> masks) {
    for (std::string_view m : masks)
        if (match_mask(m, name, true)) return true;
    return false;
}

}  // namespace

bool match_mask(std::string_view pattern, std::string_view text, bool ignore_case) {
    return match_from(pattern, 0, text, 0, ignore_case);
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
