// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/words.h"

#include <cstdlib>

namespace vornd {
namespace {

// Cuts words out of a line while decoding quotes, escapes and environment references, and converts
// texts to and from a \xHH form. get_word drives the first part: it copies a word character by
// character and hands each backslash or percent sign that the flags make special to a helper,
// which appends the decoded text and returns the position where scanning resumes. escape_text and
// unescape_text work on whole texts and share just the small character helpers with it.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool contains(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// Reads the escape whose backslash is at line[pos]; gives the position after it.
std::size_t read_escape(std::string_view line, std::size_t pos, std::string& out) {
    ++pos;
    if (pos == line.size()) {  // a backslash that ends the line stands for itself
        out += '\\';
        return pos;
    }
    char c = line[pos];
    if ((c == 'x' || c == 'X') && pos + 1 < line.size() && hex_value(line[pos + 1]) >= 0) {
        // Takes as many hex digits as follow but keeps the low eight bits: \x41B gives the single
        // byte 0x1B, not A followed by B.
        unsigned code = 0;
        for (++pos; pos < line.size() && hex_value(line[pos]) >= 0; ++pos)
            code = (code * 16 + unsigned(hex_value(line[pos]))) & 0xFF;
        out += char(code);
        return pos;
    }
    if (is_octal(c)) {
        // Octal digits run on in the same way: \101 goes through 1 and 8 to 65, which is A.
        unsigned code = 0;
        for (; pos < line.size() && is_octal(line[pos]); ++pos) code = (code * 8 + unsigned(line[pos] - '0')) & 0xFF;
        out += char(code);
        return pos;
    }
    switch (c) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'E': out += '\x1b'; break;
        // An escaped quote arrives here and joins the word as text, so get_word does not toggle
        // its grouping.
        default: out += c; break;
    }
    return pos + 1;
}

// Reads the reference whose "%" is at line[pos]; gives the position after it. A "%"
// before white space or at the end of the line can name no variable and stands for
// itself ("limit-rate 50% *").
std::size_t read_env_reference(std::string_view line, std::size_t pos, std::string& out) {
    ++pos;
    if (pos == line.size() || is_space(line[pos])) {
        out += '%';
        return pos;
    }
    if (line[pos] == '%') {
        out += '%';
        return pos + 1;
    }
    std::string name;
    while (pos < line.size() && line[pos] != '%' && !is_space(line[pos])) {
        char c = line[pos++];
        // The lookup uses the upper-case name, so %home% reads HOME.
        name += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    }
    if (pos < line.size()) ++pos;  // the terminator is dropped
    // An unset variable adds nothing. A value is appended as it is, so blanks or quotes inside it
    // neither split nor group the word.
    if (const char* value = std::getenv(name.c_str())) out += value;
    return pos;
}

}  // namespace

std::optional<std::string> get_word(std::string_view line, int n, int flags,
                                    std::string_view separators, std::string_view skip) {
    std::size_t pos = 0;
    for (int index = 1;; ++index) {
        while (pos < line.size() && contains(skip, line[pos])) ++pos;
        if (pos == line.size()) return std::nullopt;
        // Tests the raw character, so a word that starts with a quoted or escaped # does not end
        // the line.
        if ((flags & word_hash_comment) && line[pos] == '#') return std::nullopt;

        std::string word;
        bool quoted = false;
        while (pos < line.size()) {
            char c = line[pos];
            if (c == '\n' || c == '\r') break;
            if (!quoted && contains(separators, c)) break;
            if (c == '"') {
                quoted = !quoted;
                ++pos;
            } else if (c == '\\' && !(flags & word_no_escapes)) {
                pos = read_escape(line, pos, word);
            } else if (c == '%' && (flags & word_expand_env)) {
                pos = read_env_reference(line, pos, word);
            } else {
                word += c;
                ++pos;
            }
        }
        if (index == n) return word;
        // Passes just one separator. If skip lacks that character, a second one ends an empty
        // word: with comma as separator and blank as skip, the second word of a,,b is empty.
        if (pos < line.size()) ++pos;  // the separator that ended the word
    }
}

std::string escape_text(std::string_view text, int options) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes from 128 up are negative and would index outside digits.
        unsigned char u = static_cast<unsigned char>(c);
        bool control = u < 32 || u == 127;
        // The backslash is escaped whatever the options, so unescape_text can restore a literal
        // one from \x5c.
        bool escape = c == '\\' || ((options & escape_controls) && control) ||
                      ((options & escape_spaces) && is_space(c));
        if (escape) {
            out += "\\x";
            out += digits[u >> 4];
            out += digits[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            std::size_t at = i + 1;
            if (at < text.size() && (text[at] == 'x' || text[at] == 'X')) ++at;
            // Needs exactly two hex digits inside the text, unlike read_escape; a shorter form
            // such as \x4 is copied unchanged.
            if (at + 2 <= text.size() && hex_value(text[at]) >= 0 && hex_value(text[at + 1]) >= 0) {
                out += char(hex_value(text[at]) * 16 + hex_value(text[at + 1]));
                // Stops on the second digit, because the loop's own step then moves past it.
                i = at + 1;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace vornd
