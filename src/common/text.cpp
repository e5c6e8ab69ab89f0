// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/text.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>


namespace vornd {
namespace {

// Case mapping covers ASCII letters and ignores the locale; bytes above 127 pass through
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
// A letter is recognised by its two cases being different, so accented letters do not count.
bool is_alnum(char c) { return (c >= '0' && c <= '9') || lower(c) != upper(c); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// `size` counts a terminating zero as a C buffer would: size 5 keeps four characters, and sizes 0
// and 1 give an empty string.
void copy_bounded(std::string& dest, std::string_view src, std::size_t size) {
    dest.assign(src.substr(0, size ? size - 1 : 0));
}

void append_bounded(std::string& dest, std::string_view src, std::size_t size) {
    std::size_t limit = size ? size - 1 : 0;
    // Text already at or over the limit is left as it is, not cut; the return also keeps the
    // subtraction below from wrapping round.
    if (dest.size() >= limit) return;
    dest.append(src.substr(0, limit - dest.size()));
}

std::string cut_text(std::string_view text, std::size_t max) { return std::string(text.substr(0, max)); }

void to_lower(std::string& text) {
    for (char& c : text) c = lower(c);
}

void to_upper(std::string& text) {
    for (char& c : text) c = upper(c);
}

std::string lowered(std::string_view text) {
    std::string out(text);
    to_lower(out);
    return out;
}

int compare_nocase_n(std::string_view a, std::string_view b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        // Both texts ended before n characters without a difference, so they are equal.
        if (i >= a.size() && i >= b.size()) return 0;
        // Past the end a text reads as its terminating zero.
        int ca = i < a.size() ? static_cast<unsigned char>(lower(a[i])) : 0;
        int cb = i < b.size() ? static_cast<unsigned char>(lower(b[i])) : 0;
        if (ca != cb) return ca - cb;
        // A text that ended where the other holds a NUL byte is not equal to it.
        if (i >= a.size()) return -1;
        if (i >= b.size()) return 1;
    }
    return 0;
}

// Counts insertions, deletions, replacements and swaps of neighbouring characters: "ab" to "ba"
// costs 1. A swapped pair is not edited again, so "ca" to "abc" costs 3.
std::size_t edit_distance_nocase(std::string_view a, std::string_view b) {
    // Three rows of the distance table: two back for a swap, one back, this one.
    std::vector<std::size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
    // Making the first j characters of b from nothing takes j insertions.
    for (std::size_t j = 0; j <= b.size(); ++j) last[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const bool same = lower(a[i - 1]) == lower(b[j - 1]);
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + (same ? 0 : 1)});
            // A swap uses up two characters of each text, so its cost builds on the row two back.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        // The two swaps rotate the rows: `before` takes the old `last`, `last` takes the new row,
        // and the oldest storage is overwritten next time.
        std::swap(before, last);
        std::swap(last, row);
    }
    return last[b.size()];
}

int compare_nocase(std::string_view a, std::string_view b) {
    // The bound lies past both ends, so a prefix sorts first: "ab" comes before "abc".
    return compare_nocase_n(a, b, std::max(a.size(), b.size()) + 1);
}

std::string replace_nocase(std::string_view text, std::string_view what, std::string_view with) {
    // An empty `what` would match without moving i forward, and the loop would not end.
    if (what.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.size() - i >= what.size() && compare_nocase_n(text.substr(i), what, what.size()) == 0) {
            // The inserted text is not searched again, so `with` may contain `what`. Matches do
            // not overlap: replacing "aa" by "b" in "aaa" gives "ba".
            out += with;
            i += what.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Gives the text after the first `count` words, without its leading white space but with any
// trailing space. For " a b  c d " and count 2, `words` holds "a" and "b" and the result is "c d
// ".
std::optional<std::string> split_words(int count, std::vector<std::string>& words,
                                       std::string_view text) {
    words.clear();
    std::size_t pos = 0;
    for (int i = 0; i < count; ++i) {
        while (pos < text.size() && is_space(text[pos])) ++pos;
        // Too few words is a failure and leaves no partial list. Exactly enough words is a success
        // with an empty rest, so callers must test the optional, not the string.
        if (pos == text.size()) {
            words.clear();
            return std::nullopt;
        }
        std::size_t start = pos;
        while (pos < text.size() && !is_space(text[pos])) ++pos;
        words.emplace_back(text.substr(start, pos - start));
    }
    while (pos < text.size() && is_space(text[pos])) ++pos;
    return std::string(text.substr(pos));
}

void sanitize_name(std::string& name) {
    for (char& c : name) {
        // Taken as unsigned, bytes from 128 up are not mistaken for control characters and stay in
        // the name.
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127 || c == '\\' || c == '/' || c == ':') c = '_';
    }
}

const char* set_name_case(std::string& name, int mode) {
    switch (mode) {
        case 1:
            to_upper(name);
            return "uppercase filename";
        case 2:
            to_lower(name);
            return "lowercase filename";
        case 3: {
            // A letter is raised at the start and after a non-alphanumeric character. Digits count
            // as alphanumeric, so "FILE1A.TXT" becomes "File1a.Txt".
            bool after_alnum = false;
            for (char& c : name) {
                c = after_alnum ? lower(c) : upper(c);
                after_alnum = is_alnum(c);
            }
            return "mixing filename case";
        }
        default:
            return "nothing to do with filename case";
    }
}

// `error` is what tells a failure from a real 0. Parsing stops at the first non-digit without an
// error: "12abc" gives 12, and text without digits gives 0.
std::int64_t parse_number(const char* text, std::string& error) {
    error.clear();
    if (!text) {
        error = "Invalid argument (NULL instead string)";
        return 0;
    }
    const char* p = text;
    while (is_space(*p)) ++p;
    bool negative = *p == '-';
    if (negative || *p == '+') ++p;
    // Accumulate as a negative value so that the most negative number fits.
    constexpr std::int64_t min = INT64_MIN;
    std::int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        int digit = *p - '0';
        // Tests before multiplying, since signed overflow is undefined. Division rounds towards
        // zero, which makes the bound exact: at -922337203685477580 a further digit 8 still fits
        // and 9 is refused.
        if (value < (min + digit) / 10) {
            error = negative ? "Out of range: number too small" : "Out of range: number too big";
            return 0;
        }
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The most negative number has no positive counterpart, so 9223372036854775808 without a minus
    // sign is refused here.
    if (value == min) {
        error = "Out of range: number too big";
        return 0;
    }
    return -value;
}

// A colon also ends the directory part here, unlike in last_separator: "c:file" gives "file". A
// path ending in a separator gives an empty name.
std::string_view base_name(std::string_view path) {
    std::size_t at = path.find_last_of("/\\:");
    return at == std::string_view::npos ? path : path.substr(at + 1);
}

std::optional<std::size_t> last_separator(std::string_view path) {
    // The test comes before the decrement takes effect, so index 0 is examined and an empty path
    // ends at once.
    for (std::size_t i = path.size(); i-- > 0;)
        if (is_separator(path[i])) return i;
    return std::nullopt;
}

std::string directory_part(std::string_view path) {
    std::optional<std::size_t> at = last_separator(path);
    if (!at) return ".";
    // A separator at index 0 is kept, so "/file" gives "/" and not an empty string; "a/b" gives
    // "a".
    return std::string(path.substr(0, *at == 0 ? 1 : *at));
}

namespace {

// One conversion of a format: the text from "%" to the conversion letter.
struct conversion {
    std::string spec;
    int stars = 0;           // "*" for the width or the precision, each an int argument
    std::string length;      // hh h l ll j z t L q
    char letter = 0;
};

// Reads the conversion that starts at format[at] ("%"); false when it is not whole.
bool read_conversion(const char* format, std::size_t& at, conversion& c) {
    std::size_t i = at + 1;
    while (format[i] && std::strchr("-+ #0'", format[i])) ++i;
    auto number_or_star = [&] {
        if (format[i] == '*') {
            ++c.stars;
            ++i;
        } else {
            while (format[i] >= '0' && format[i] <= '9') ++i;
        }
    };
    number_or_star();
    if (format[i] == '.') {
        ++i;
        number_or_star();
    }
    std::size_t length_start = i;
    while (format[i] && std::strchr("hljztLq", format[i])) ++i;
    c.length.assign(format + length_start, i - length_start);
    // `at` has not moved yet, so the caller can still copy the unfinished text from its "%".
    if (!format[i]) return false;
    c.letter = format[i];
    c.spec.assign(format + at, i + 1 - at);
    at = i + 1;
    return true;
}

// Formats one conversion with its arguments taken from `args`.
void append_conversion(std::string& out, const conversion& c, va_list& args) {
    int stars[2] = {0, 0};
    // Star arguments come before the value in the list, width first, so they must be taken first.
    for (int k = 0; k < c.stars; ++k) stars[k] = va_arg(args, int);
    // `value` must have the very type that the spec names, because snprintf receives it as a
    // variable argument.
    auto put = [&](auto value) {
        char small[128];
        int n = c.stars == 2   ? std::snprintf(small, sizeof small, c.spec.c_str(), stars[0], stars[1], value)
                : c.stars == 1 ? std::snprintf(small, sizeof small, c.spec.c_str(), stars[0], value)
                               : std::snprintf(small, sizeof small, c.spec.c_str(), value);
        if (n < 0) return;
        // snprintf returns the full length even when it had to cut, so a result of 128 or more is
        // formatted again into a string of the right size.
        if (std::size_t(n) < sizeof small) {
            out.append(small, std::size_t(n));
            return;
        }
        std::string big(std::size_t(n) + 1, '\0');
        c.stars == 2   ? std::snprintf(big.data(), big.size(), c.spec.c_str(), stars[0], stars[1], value)
        : c.stars == 1 ? std::snprintf(big.data(), big.size(), c.spec.c_str(), stars[0], value)
                       : std::snprintf(big.data(), big.size(), c.spec.c_str(), value);
        out.append(big.data(), std::size_t(n));
    };
    const std::string& len = c.length;
    // Each case takes its argument with the type the caller passed; a wrong type here would also
    // misread the arguments that follow.
    switch (c.letter) {
        case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
            if (len == "ll" || len == "q") put(va_arg(args, long long));
            else if (len == "l") put(va_arg(args, long));
            else if (len == "j") put(va_arg(args, intmax_t));
            else if (len == "z") put(va_arg(args, size_t));
            else if (len == "t") put(va_arg(args, ptrdiff_t));
            else put(va_arg(args, int));  // also hh and h, promoted to int
            break;
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
            if (len == "L") put(va_arg(args, long double));
            else put(va_arg(args, double));
            break;
        case 'c':
            if (len == "l") put(va_arg(args, wint_t));
            else put(va_arg(args, int));
            break;
        case 's':
            if (len == "l") {
                const wchar_t* w = va_arg(args, const wchar_t*);
                put(w ? w : L"<NULL>");
            } else {
                const char* text = va_arg(args, const char*);
                // A null string prints as a marker instead of reaching snprintf, where it is
                // undefined.
                put(text ? text : "<NULL>");
            }
            break;
        case 'p': put(va_arg(args, void*)); break;
        case 'n': (void)va_arg(args, void*); break;  // never writes through the argument
        case '%': out += '%'; break;
        // An unknown letter is printed as written and takes no argument of its own, as its type
        // cannot be told.
        default: out += c.spec; break;  // not a conversion this formatter knows
    }
}

}  // namespace

std::string format_bounded_v(std::size_t size, const char* format, va_list args) {
    if (size == 0 || !format) return {};
    const std::size_t limit = size - 1;
    va_list ap;
    // Work goes on a copy, leaving `args` to the caller. The local also has the true va_list type
    // that append_conversion's reference needs; as a parameter it may have decayed to a pointer.
    va_copy(ap, args);
    std::string out;
    std::size_t at = 0;
    // Once the limit is reached, the remaining conversions are not formatted at all.
    while (format[at] && out.size() < limit) {
        if (format[at] != '%') {
            out += format[at++];
            continue;
        }
        conversion c;
        if (!read_conversion(format, at, c)) {
            // An unfinished conversion is copied as text, so "100%" comes out unchanged.
            out += format + at;
            break;
        }
        append_conversion(out, c, ap);
    }
    va_end(ap);
    // A conversion is appended whole and can pass the limit: "%s" with ten characters and size 5
    // is cut to four here.
    if (out.size() > limit) out.resize(limit);
    return out;
}

std::string format_bounded(std::size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string out = format_bounded_v(size, format, ap);
    va_end(ap);
    return out;
}

}  // namespace vornd
