// SPDX-License-Identifier: GPL-2.0-or-later
// The wildcard matcher: a pattern and a text cut from one input at its first NUL byte,
// matched with and without case, and the file-kind tests on the text. Inputs up to 512
// bytes are also matched by a plain recursive matcher, and both must agree.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/mask.h"

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// The "]" closing the class opened at `open`, or npos.
std::size_t class_close(std::string_view p, std::size_t open)
{
    for (std::size_t i = open + 1; i < p.size(); ++i) {
        if (p[i] == '\\') ++i;
        else if (p[i] == ']') return i;
    }
    return std::string_view::npos;
}

bool in_class(std::string_view body, unsigned char c)
{
    std::size_t i = 0;
    auto item = [&] {
        if (body[i] == '\\' && i + 1 < body.size()) ++i;
        return static_cast<unsigned char>(body[i++]);
    };
    while (i < body.size()) {
        unsigned char lo = item(), hi = lo;
        if (i + 1 < body.size() && body[i] == '-') {
            ++i;
            hi = item();
        }
        if (c >= lo && c <= hi) return true;
    }
    return false;
}

// What p[pi..] against t[ti..] gives, by trying every split at each "*"; memoised
// over the two positions, so it stays polynomial.
struct reference_matcher {
    std::string_view p, t;
    bool fold;
    std::vector<signed char> memo;  // -1 unknown

    reference_matcher(std::string_view pattern, std::string_view text, bool f)
        : p(pattern), t(text), fold(f), memo((p.size() + 1) * (t.size() + 1), -1) {}

    bool at(std::size_t pi, std::size_t ti)
    {
        signed char& known = memo[pi * (t.size() + 1) + ti];
        if (known < 0) known = compute(pi, ti) ? 1 : 0;
        return known == 1;
    }

    bool compute(std::size_t pi, std::size_t ti)
    {
        if (pi == p.size()) return ti == t.size();
        if (p[pi] == '*') {
            for (std::size_t k = ti; k <= t.size(); ++k)
                if (at(pi + 1, k)) return true;
            return false;
        }
        if (ti == t.size()) return false;
        std::string_view rest = p.substr(pi);
        char c = t[ti];
        std::size_t used = 1;
        bool ok;
        if (rest[0] == '?') {
            ok = true;
        } else if (rest[0] == '\\' && rest.size() > 1) {
            ok = rest[1] == c;
            used = 2;
        } else if (rest[0] == '[' && class_close(rest, 0) != std::string_view::npos) {
            std::size_t close = class_close(rest, 0);
            bool inverted = close > 1 && rest[1] == '!';
            std::size_t first = inverted ? 2 : 1;
            ok = in_class(rest.substr(first, close - first), static_cast<unsigned char>(c)) != inverted;
            used = close + 1;
        } else {
            ok = fold ? upper(rest[0]) == upper(c) : rest[0] == c;
        }
        return ok && at(pi + used, ti + 1);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t cut = input.find('\0');
    std::string_view pattern = input.substr(0, cut);
    std::string_view text = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    for (bool fold : {false, true}) {
        bool matched = vornd::match_mask(pattern, text, fold);
        if (size <= 512 && matched != reference_matcher(pattern, text, fold).at(0, 0))
            __builtin_trap();
    }
    vornd::is_packet_name(text);
    vornd::is_request_name(text);
    vornd::is_tic_name(text);
    vornd::is_arcmail_name(text);
    return 0;
}
