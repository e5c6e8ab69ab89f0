// SPDX-License-Identifier: GPL-2.0-or-later
// The word reader and the text escapes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "common/words.h"

namespace vornd {
namespace {

// Checks the word reader and the text escapes as pure text transformations. A table drives
// get_word: each row gives a line, a 1-based word number and flags, and the answer is either the
// word or no value when the line has too few words. The host list tests call the same reader with
// other separators and nothing to skip. The last tests pair escape_text with unescape_text, first
// form by form and then as a round trip over all 256 byte values.
constexpr int config_flags = word_expand_env | word_hash_comment;

struct word_case {
    const char* line;
    int n;
    int flags;
    std::optional<std::string> word;
};
// GoogleTest finds this by argument lookup, so it must stay in the namespace of word_case.
// PrintToString shows tabs and line ends as escapes, which keeps a failing row readable.
inline void PrintTo(const word_case& c, std::ostream* os) { *os << testing::PrintToString(std::string(c.line)) << " #" << c.n; }

class ConfigWords : public testing::TestWithParam<word_case> {};

TEST_P(ConfigWords, Table) {
    setenv("VORND_WORD_TEST", "value", 1);
    // An inherited variable of this name would change the row that expects the reference to vanish
    // and leave "/in".
    unsetenv("VORND_WORD_UNSET");
    const word_case& c = GetParam();
    EXPECT_EQ(get_word(c.line, c.n, c.flags, word_blanks, word_blanks), c.word)
        << "line '" << c.line << "' word " << c.n;
}

// An empty quoted word is a word and counts: in x "" y word 2 is "" and word 3 is y, whereas
// running out of words gives nullopt. In C:\fido\in the reader turns \f into a form feed and \i
// into a plain i, so paths need doubled backslashes or word_no_escapes.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigWords, testing::Values(
    word_case{"one two", 1, config_flags, "one"},
    word_case{"  one \t two\r\n", 2, config_flags, "two"},
    word_case{"one two", 3, config_flags, std::nullopt},
    word_case{"", 1, config_flags, std::nullopt},
    word_case{"   ", 1, config_flags, std::nullopt},
    // comments begin a word only
    word_case{"sysname My#Node # a comment", 2, config_flags, "My#Node"},
    word_case{"sysname My#Node # a comment", 3, config_flags, std::nullopt},
    word_case{"#whole line", 1, config_flags, std::nullopt},
    word_case{"a #b", 2, 0, "#b"},
    word_case{"a \"#b\"", 2, config_flags, "#b"},
    // quotes group and are not part of the word
    word_case{"sysname \"Two Words\" # comment", 2, config_flags, "Two Words"},
    word_case{"x ab\"c d\"e f", 2, config_flags, "abc de"},
    word_case{"x ab\"c d\"e f", 3, config_flags, "f"},
    word_case{"x \"\" y", 2, config_flags, ""},
    word_case{"x \"\" y", 3, config_flags, "y"},
    word_case{"x \"a\nb\"", 2, config_flags, "a"},  // a line end ends a quoted word
    // escapes
    word_case{"C:\\fido\\in", 1, config_flags, "C:\fidoin"},
    word_case{"C:\\\\fido\\\\in", 1, config_flags, "C:\\fido\\in"},
    word_case{"\\x41\\X4a\\101\\t\\E", 1, config_flags, "AJA\t\x1b"},
    word_case{"\\x141", 1, config_flags, "A"},       // the code is cut to 8 bits
    word_case{"\\xg", 1, config_flags, "xg"},        // no digits: the letter itself
    word_case{"a\\ b", 1, config_flags, "a b"},
    word_case{"a\\\"b c", 1, config_flags, "a\"b"},
    word_case{"end\\", 1, config_flags, "end\\"},    // never past the end of the line
    word_case{"C:\\fido", 1, word_no_escapes, "C:\\fido"},
    // environment references
    word_case{"%vornd_word_test%/in", 1, config_flags, "value/in"},
    word_case{"%VORND_WORD_UNSET%/in", 1, config_flags, "/in"},
    word_case{"\"%VORND_WORD_TEST%\"", 1, config_flags, "value"},
    word_case{"100%% sure", 1, config_flags, "100%"},
    // a "%" that no name can follow stands for itself, and the blank after it separates
    word_case{"50% *", 1, config_flags, "50%"},
    word_case{"50% *", 2, config_flags, "*"},
    word_case{"50%\t*", 2, config_flags, "*"},
    word_case{"at 50%", 2, config_flags, "50%"},
    word_case{"\"50% done\"", 1, config_flags, "50% done"},
    word_case{"%", 1, config_flags, "%"},
    word_case{"%VORND_WORD_TEST tail", 1, config_flags, "valuetail"},  // the blank ends the name and is dropped
    word_case{"%VORND_WORD_TEST", 1, config_flags, "value"},
    word_case{"%VORND_WORD_TEST%", 1, 0, "%VORND_WORD_TEST%"}));

// With no characters to skip, the blank after ";" stays in word 3, and the two adjoining commas
// make word 4 empty.
TEST(HostListWords, CommaAndSemicolonSeparateWithoutSkipping) {
    const std::string list = "a.example:24554,[::1]; \"b c\",,d";
    auto word = [&](int n) { return get_word(list, n, 0, ",;", ""); };
    EXPECT_EQ(word(1), "a.example:24554");
    EXPECT_EQ(word(2), "[::1]");
    EXPECT_EQ(word(3), " b c");
    EXPECT_EQ(word(4), "");
    EXPECT_EQ(word(5), "d");
    EXPECT_EQ(word(6), std::nullopt);
    // A separator at the very end opens no further word, unlike the empty one between two commas.
    EXPECT_EQ(get_word("a,", 2, 0, ",;", ""), std::nullopt);
    EXPECT_EQ(get_word("\"a,b\",c", 1, 0, ",;", ""), "a,b");
}

// A backslash is escaped whichever class is chosen. A tab falls in both classes, \x01 in the
// control class alone, and bytes from 0x80 up pass through unchanged.
TEST(EscapeText, BackslashAndChosenClasses) {
    EXPECT_EQ(escape_text("a b\\c", escape_spaces), "a\\x20b\\x5cc");
    EXPECT_EQ(escape_text("a\tb\x01", escape_spaces), "a\\x09b\x01");
    EXPECT_EQ(escape_text("a\tb\x01\x7f", escape_controls), "a\\x09b\\x01\\x7f");
    EXPECT_EQ(escape_text("a b", escape_controls), "a b");
    EXPECT_EQ(escape_text("\xe4\xff", escape_controls | escape_spaces), "\xe4\xff");
    // The explicit length keeps the zero byte, as a plain literal would end at it.
    EXPECT_EQ(escape_text(std::string("a\0b", 3), escape_controls), "a\\x00b");
}

// Two hex digits are needed, with or without the x. So \20 is a space here, while the word reader
// takes \101 as octal. An incomplete form such as \x2 stays as written.
TEST(UnescapeText, HexFormsBecomeBytes) {
    EXPECT_EQ(unescape_text("a\\x20b"), "a b");
    EXPECT_EQ(unescape_text("a\\20b"), "a b");
    EXPECT_EQ(unescape_text("a\\X5Cb"), "a\\b");
    EXPECT_EQ(unescape_text("\\z"), "\\z");
    EXPECT_EQ(unescape_text("\\x2"), "\\x2");
    EXPECT_EQ(unescape_text("\\"), "\\");
    EXPECT_EQ(unescape_text("\\xff"), "\xff");
}

TEST(EscapeText, RoundTripsEveryByte) {
    std::string all;
    // The counter is an int because an 8-bit one would wrap before reaching 256.
    for (int c = 0; c < 256; ++c) all += char(c);
    EXPECT_EQ(unescape_text(escape_text(all, escape_controls | escape_spaces)), all);
}

}  // namespace
}  // namespace vornd
