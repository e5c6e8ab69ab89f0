// SPDX-License-Identifier: GPL-2.0-or-later
#include "freq/srif_info.h"

#include <cstdlib>

#include "common/text.h"
#include "freq/bounded_read.h"

namespace vornd::freq {
namespace {

// Turns the text of an information file into a srif_info. read_srif loads the text within the size
// limit, parse_srif cuts it at line feeds, and take_line splits each line at its first blank and
// stores the value. AKA lines add up; for the other keywords a later line replaces an earlier one,
// even with an empty value. A keyword that never appears leaves its field's default.
constexpr std::size_t max_srif_size = 64 * 1024;
constexpr std::size_t max_line = 1023;

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

void take_line(std::string_view line, srif_info& out)
{
    // "Baud  33600" gives the key "Baud" and, once trimmed, the value "33600"; a keyword alone
    // gives an empty value.
    std::size_t blank = line.find_first_of(" \t");
    std::string_view key = line.substr(0, blank);
    std::string_view value = blank == std::string_view::npos ? std::string_view{}
                                                             : trimmed(line.substr(blank));
    if (equal_nocase(key, "AKA")) {
        if (!value.empty()) out.akas.emplace_back(value);
    } else if (equal_nocase(key, "RequestList")) {
        out.request_list = value;
    } else if (equal_nocase(key, "ResponseList")) {
        out.response_list = value;
    } else if (equal_nocase(key, "RemoteStatus")) {
        // Any value but PROTECTED, an empty one too, makes the session unprotected.
        out.protected_session = equal_nocase(value, "PROTECTED");
    } else if (equal_nocase(key, "Baud")) {
        // Up to twelve digits; anything else is no rate at all.
        out.baud = 0;
        // Twelve digits fit in 64 bits, and the digit test keeps out the signs and trailing text
        // strtoull would accept: "9600" gives 9600, "9600bps" gives 0. The string is made because
        // a view need not end in a NUL.
        if (!value.empty() && value.size() <= 12 &&
            value.find_first_not_of("0123456789") == std::string_view::npos)
            out.baud = std::strtoull(std::string(value).c_str(), nullptr, 10);
    } else if (equal_nocase(key, "Password")) {
        out.password_given = !value.empty();
    }
}

}  // namespace

srif_info parse_srif(const std::string& text)
{
    srif_info out;
    std::string_view rest(text);
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // The length is taken before trimming, so a CR or blanks at the ends count towards the
        // limit.
        if (line.size() <= max_line) take_line(trimmed(line), out);
    }
    return out;
}

bool read_srif(const std::string& path, srif_info& out)
{
    std::string text;
    // On failure `out` is left as it was; on success it is replaced as a whole.
    if (!read_bounded(path, max_srif_size, text)) return false;
    out = parse_srif(text);
    return true;
}

}  // namespace vornd::freq
