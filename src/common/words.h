// SPDX-License-Identifier: GPL-2.0-or-later
// The word reader of configuration lines, host lists and message texts, and the
// escapes used for names on the wire.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vornd {

enum get_word_flags {
    word_expand_env = 1,    // %NAME% is replaced by the environment variable NAME
    word_hash_comment = 2,  // a word beginning with "#" ends the line
    word_no_escapes = 4,    // a backslash is an ordinary character
};

// Separators for configuration lines and message texts (also their skip set).
inline constexpr std::string_view word_blanks = " \t\r\n";

// The n-th word (counting from 1) of a line, or none. A word ends at a separator
// character (outside quotes; a line end or carriage return always ends it); the
// characters of `skip` are passed over before each word. Double quotes group, and
// backslash escapes stand for characters (\xHH, octal digits, \a \b \f \n \r \t \E).
std::optional<std::string> get_word(std::string_view line, int n, int flags,
                                    std::string_view separators, std::string_view skip);

enum escape_options {
    escape_controls = 1,  // control characters become \xHH
    escape_spaces = 2,    // white-space characters become \xHH
};

// Each backslash, and each character chosen by the options, becomes "\x%02x".
std::string escape_text(std::string_view text, int options);

// "\xHH" and "\HH" become the byte; any other backslash is kept.
std::string unescape_text(std::string_view text);

}  // namespace vornd
