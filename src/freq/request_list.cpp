// SPDX-License-Identifier: GPL-2.0-or-later
#include "freq/request_list.h"

namespace vornd::freq {
namespace {

// Cuts a request list into file_request values. parse_request_list takes the text line by line,
// parse_line splits a line with words_of and reads its options, and parse_time turns their digits
// into seconds. The pieces are views into the caller's text until parse_line copies name and
// password into the request. CR counts as a blank, which is how the CR of a CR LF line end
// disappears.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::optional<std::int64_t> parse_time(std::string_view digits)
{
    // Twelve digits give at most 999999999999, so the sum below cannot overflow 64 bits.
    if (digits.empty() || digits.size() > 12) return std::nullopt;
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::vector<std::string_view> words_of(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::optional<file_request> parse_line(std::string_view line)
{
    // The cut comes before the split, so a word that crosses the limit is kept shortened.
    auto words = words_of(line.substr(0, max_request_line));
    // words_of gives no empty words, so the first character of each can be read without a check.
    if (words.empty() || words[0][0] == ';') return std::nullopt;
    file_request r;
    r.name = words[0];
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::string_view w = words[i];
        // The first password that is not empty stays. For times the last option counts, even a
        // malformed one: "+100 +x" leaves newer_than unset.
        if (w[0] == '!' && r.password.empty()) r.password = w.substr(1);
        else if (w[0] == '+') r.newer_than = parse_time(w.substr(1));
        else if (w[0] == '-') r.older_than = parse_time(w.substr(1));
    }
    return r;
}

}  // namespace

std::vector<file_request> parse_request_list(std::string_view text)
{
    // Without a Ctrl-Z, find gives npos and substr keeps the whole text.
    text = text.substr(0, text.find('\x1a'));
    std::vector<file_request> out;
    // Only lines that yield a request count towards the limit, not empty lines or comments.
    while (!text.empty() && out.size() < max_requests) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (auto r = parse_line(line)) out.push_back(std::move(*r));
    }
    return out;
}

std::string shown_name(std::string_view name)
{
    std::string out;
    for (char c : name.substr(0, 64)) {
        unsigned char u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u >= 0x7f) ? '?' : c;
    }
    return out;
}

}  // namespace vornd::freq
