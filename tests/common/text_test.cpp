// SPDX-License-Identifier: GPL-2.0-or-later
// Bounded copies, case, case-insensitive compare and replace, name cleaning and case,
// number parsing and path parts.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/text.h"

namespace vornd {
namespace {

// The size counts a terminator as a C buffer would, so 260 keeps 259 characters and 1 keeps none.
// The old content is replaced, not added to.
TEST(BoundedCopy, KeepsSizeMinusOneCharacters) {
    std::string dest = "old";
    copy_bounded(dest, std::string(300, 'x'), 260);
    EXPECT_EQ(dest.size(), 259u);
    copy_bounded(dest, "short", 260);
    EXPECT_EQ(dest, "short");
    copy_bounded(dest, "abc", 1);
    EXPECT_EQ(dest, "");
}

// The limit is for the whole result, not for the part added: 6 allows 5 characters, so only "de"
// fits after "abc".
TEST(BoundedAppend, StopsAtTheLimit) {
    std::string dest = "abc";
    append_bounded(dest, "defgh", 6);
    EXPECT_EQ(dest, "abcde");
    append_bounded(dest, "x", 6);
    EXPECT_EQ(dest, "abcde");
    std::string longer = "abcdefgh";
    append_bounded(longer, "x", 6);
    EXPECT_EQ(longer, "abcdefgh");  // already past the limit: left as it is
}

// The result is a signed difference of the lower-cased characters, so "b" against "A" gives 1.
TEST(CompareNocase, DifferenceOfTheFirstUnequalPair) {
    EXPECT_EQ(compare_nocase("FidoNet", "fidonet"), 0);
    EXPECT_LT(compare_nocase("abc", "abd"), 0);
    EXPECT_GT(compare_nocase("B", "a"), 0);
    EXPECT_LT(compare_nocase("fido", "fidonet"), 0);  // a prefix sorts first
    EXPECT_EQ(compare_nocase("b", "A"), 'b' - 'a');
    EXPECT_EQ(compare_nocase_n("fidoXX", "FIDOyy", 4), 0);
    EXPECT_NE(compare_nocase_n("fidoXX", "FIDOyy", 5), 0);
    // A count beyond the end of both texts is allowed, and equal texts stay equal.
    EXPECT_EQ(compare_nocase_n("ab", "ab", 10), 0);
}

// A NUL byte inside a text is a byte like any other: a text that ends there is not
// equal to one that goes on after it (a peer's "fidonet\0x" is not the domain
// "fidonet"), whichever side it is on.
TEST(CompareNocase, EmbeddedNulIsPartOfTheText) {
    using namespace std::string_view_literals;
    struct row {
        std::string_view a, b;
        int sign;
    };
    // The sv suffix keeps the full length of each literal. A plain literal turned into a view
    // would stop at the first zero byte and hide what these rows test.
    const row rows[] = {
        {"fidonet"sv, "fidonet\0x"sv, -1},
        {"fidonet"sv, "FIDONET\0"sv, -1},
        {"ab\0c"sv, "AB\0C"sv, 0},
        {"ab\0c"sv, "ab\0d"sv, -1},
        {"ab\0"sv, "ab"sv, 1},
        {""sv, "\0"sv, -1},
    };
    for (const row& r : rows) {
        // Only the direction matters here, so each result is reduced to -1, 0 or 1. Swapping the
        // arguments has to give the opposite sign, which an ordering needs to be usable for
        // sorting.
        auto sign = [](int v) { return (v > 0) - (v < 0); };
        EXPECT_EQ(sign(compare_nocase(r.a, r.b)), r.sign) << testing::PrintToString(std::string(r.a));
        EXPECT_EQ(sign(compare_nocase(r.b, r.a)), -r.sign) << testing::PrintToString(std::string(r.b));
        EXPECT_EQ(equal_nocase(r.a, r.b), r.sign == 0);
        EXPECT_EQ(equal_nocase(r.b, r.a), r.sign == 0);
    }
    EXPECT_EQ(compare_nocase_n("abc\0x"sv, "ABC\0y"sv, 4), 0);
    // The left text has ended where the right one has a zero byte, and the count of 4 takes in
    // that position, so the two differ.
    EXPECT_NE(compare_nocase_n("abc"sv, "ABC\0y"sv, 4), 0);
}

// Two neighbouring characters in the wrong order count as one step: "ab" to "ba" is 1, where
// changes alone would need 2. "kitten" to "sitting" takes two changes and one added letter. Each
// pair is tried both ways round, as the distance must not depend on the order.
TEST(EditDistanceNocase, CountsInsertionsDeletionsChangesAndSwaps) {
    const struct {
        const char *a, *b;
        std::size_t distance;
    } cases[] = {
        {"maxservers", "maxservers", 0}, {"MAXSERVERS", "maxservers", 0}, {"maxserver", "maxservers", 1},
        {"maxsrevers", "maxservers", 1}, {"mxservrs", "maxservers", 2},   {"", "log", 3},
        {"kitten", "sitting", 3},         {"ab", "ba", 1},                 {"abc", "", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(edit_distance_nocase(c.a, c.b), c.distance) << c.a << " / " << c.b;
        EXPECT_EQ(edit_distance_nocase(c.b, c.a), c.distance) << c.b << " / " << c.a;
    }
}

// The separator itself is dropped, except for a file directly under the root, where "/" is all
// there is. A name without a separator gives ".", so the result can be used as a directory.
TEST(DirectoryPart, UpToTheLastSeparator) {
    EXPECT_EQ(directory_part("/var/spool/ftn/inbound/file.pkt"), "/var/spool/ftn/inbound");
    EXPECT_EQ(directory_part("/file"), "/");
    EXPECT_EQ(directory_part("file"), ".");
    EXPECT_EQ(directory_part("c:\\fido\\in\\x"), "c:\\fido\\in");
}

// The search ignores case, and the replacement goes in as written, whatever its length; with an
// empty replacement, "abab" loses both matches.
TEST(ReplaceNocase, EveryOccurrence) {
    EXPECT_EQ(replace_nocase("run *s and *S", "*s", "/tmp/srif"), "run /tmp/srif and /tmp/srif");
    EXPECT_EQ(replace_nocase("aaa", "a", "bb"), "bbbbbb");
    EXPECT_EQ(replace_nocase("abc", "x", "y"), "abc");
    EXPECT_EQ(replace_nocase("abab", "ab", ""), "");
    std::string long_with(200, 'z');
    EXPECT_EQ(replace_nocase("[*A]", "*a", long_with), "[" + long_with + "]");
}

TEST(SplitWords, ExactlyCountWordsAndTheRest) {
    std::vector<std::string> words;
    // Runs of blanks separate the words, and the blanks before the remainder are skipped. A blank
    // at its very end is kept.
    auto rest = split_words(3, words, "  name 1234  5678 and the rest ");
    ASSERT_TRUE(rest);
    EXPECT_EQ(words, (std::vector<std::string>{"name", "1234", "5678"}));
    EXPECT_EQ(*rest, "and the rest ");

    // The list still holds three words from the call above. A failed split has to empty it, so no
    // caller can take old or partial words for a result.
    EXPECT_FALSE(split_words(3, words, "name 1234"));
    EXPECT_TRUE(words.empty());
}

// Path separators, the colon and control characters become "_", one for one, so the length stays
// the same. 0x7F counts as a control, but bytes from 0x80 up are kept, which leaves names in 8-bit
// character sets readable.
TEST(SanitizeName, ReplacesSeparatorsAndControls) {
    std::string name = "a/b:c\\d";
    sanitize_name(name);
    EXPECT_EQ(name, "a_b_c_d");
    std::string high = "\x01x\x7f\x80\xff";
    sanitize_name(high);
    EXPECT_EQ(high, "_x_\x80\xff");
}

struct case_mode {
    int mode;
    const char* in;
    const char* out;
    const char* message;
};
inline void PrintTo(const case_mode& c, std::ostream* os) { *os << c.mode << " " << c.in; }

class NameCase : public testing::TestWithParam<case_mode> {};

TEST_P(NameCase, Table) {
    const case_mode& c = GetParam();
    std::string name = c.in;
    // EXPECT_STREQ compares the characters of the returned message; EXPECT_EQ would compare
    // pointers.
    EXPECT_STREQ(set_name_case(name, c.mode), c.message);
    EXPECT_EQ(name, c.out);
}

// In mode 3 a letter that begins a word is raised and the others are lowered. A digit counts as
// part of a word, so "0abc" keeps its small "a", while "_" ends one, so "_DEF" becomes "_Def".
INSTANTIATE_TEST_SUITE_P(Modes, NameCase, testing::Values(
    case_mode{0, "hello World.PKT", "hello World.PKT", "nothing to do with filename case"},
    case_mode{1, "hello world.pkt", "HELLO WORLD.PKT", "uppercase filename"},
    case_mode{2, "HELLO World.PKT", "hello world.pkt", "lowercase filename"},
    case_mode{3, "hello world.PKT", "Hello World.Pkt", "mixing filename case"},
    case_mode{3, "0abc_DEF", "0abc_Def", "mixing filename case"}));

struct number_case {
    const char* text;
    std::int64_t value;
    const char* error;
};
// One row has a null text, and sending a null character pointer to a stream is not allowed.
inline void PrintTo(const number_case& c, std::ostream* os) { *os << (c.text ? c.text : "null"); }

class ParseNumber : public testing::TestWithParam<number_case> {};

TEST_P(ParseNumber, Table) {
    const number_case& c = GetParam();
    // The old text proves that a successful call clears the error as well, which matters because 0
    // is both a valid number and the value given on failure.
    std::string error = "stale";
    EXPECT_EQ(parse_number(c.text, error), c.value);
    EXPECT_EQ(error, c.error);
}

// Reading stops at the first character that is not a digit, so "12abc" gives 12 with no error.
// Both ends of the 64-bit range are accepted. One step past either gives 0 and a message, not the
// nearest limit.
INSTANTIATE_TEST_SUITE_P(Cases, ParseNumber, testing::Values(
    number_case{"-5", -5, ""},
    number_case{"42", 42, ""},
    number_case{"0", 0, ""},
    number_case{"12abc", 12, ""},
    number_case{"9223372036854775807", INT64_MAX, ""},
    number_case{"-9223372036854775808", INT64_MIN, ""},
    number_case{"12345678901234567890", 0, "Out of range: number too big"},
    number_case{"9223372036854775808", 0, "Out of range: number too big"},
    number_case{"-9223372036854775809", 0, "Out of range: number too small"},
    number_case{nullptr, 0, "Invalid argument (NULL instead string)"}));

// A colon ends the drive part for base_name, but last_separator counts slashes and backslashes
// only: "C:file.pkt" has a base name of "file.pkt" while "C:abc" has no separator.
TEST(PathParts, BaseNameAndLastSeparator) {
    EXPECT_EQ(base_name("/var/spool/out/file.pkt"), "file.pkt");
    EXPECT_EQ(base_name("C:\\fido\\file.pkt"), "file.pkt");
    EXPECT_EQ(base_name("C:file.pkt"), "file.pkt");
    EXPECT_EQ(base_name("file.pkt"), "file.pkt");
    EXPECT_EQ(base_name("dir/"), "");
    EXPECT_EQ(last_separator("a/b\\c"), 3u);
    EXPECT_EQ(last_separator("a/bc"), 1u);
    EXPECT_EQ(last_separator("C:abc"), std::nullopt);
}

// As with the bounded copies, the size includes a terminator: 6 leaves "abc-1" out of "abc-12345".
// A size of 0 gives an empty text.
TEST(FormatBounded, CutsToSizeMinusOne) {
    EXPECT_EQ(format_bounded(6, "%s-%d", "abc", 12345), "abc-1");
    EXPECT_EQ(format_bounded(100, "%08lx", 0x1234UL), "00001234");
    EXPECT_EQ(format_bounded(0, "%s", "abc"), "");
}

// Every conversion the daemon's messages use gives what the standard formatter gives.
TEST(FormatBounded, AgreesWithTheStandardFormatter) {
    auto standard = [](const char* format, auto... args) {
        // The buffer has the same size as the limit given in SAME, so both sides would cut a long
        // result at the same place.
        char buffer[512];
        std::snprintf(buffer, sizeof buffer, format, args...);
        return std::string(buffer);
    };
// Each argument is used twice, once for each formatter, so it must have no side effects. The
// argument text is added to the failure message to show which line differed.
#define SAME(...) EXPECT_EQ(format_bounded(512, __VA_ARGS__), standard(__VA_ARGS__)) << #__VA_ARGS__
    SAME("plain text");
    SAME("%d|%i|%5d|%-5d|%05d|%+d", -12, 34, 56, 78, 9, 10);
    SAME("%u %x %X %o %#x", 4000000000u, 255u, 255u, 8u, 255u);
    SAME("%ld %lu %lx", -5L, 7UL, 0xabcdUL);
    SAME("%lld %llu", -9000000000LL, 18000000000000000000ULL);
    SAME("%zu %jd %td", std::size_t(42), std::intmax_t(-3), std::ptrdiff_t(-4));
    // The values are too large for the short types on purpose: the formatter has to narrow them
    // first, giving 4464 for 70000 and 44 for 300.
    SAME("%hd %hhu", 70000, 300);
    SAME("%c%c", 'a', 'b');
    // A star takes its width or precision from the arguments before the text: 8, 2 and "abc" give
    // "ab" followed by six blanks.
    SAME("%s %10s %-10s| %.3s %*s %-*.*s|", "x", "right", "left", "abcdef", 6, "st", 8, 2, "abc");
    SAME("%f %.2f %e %g %10.3f", 1.5, 2.345, 12345.678, 0.0001, -3.14159);
    SAME("%Lf", 2.5L);
    SAME("%p", static_cast<void*>(nullptr));
    SAME("100%% sure %s", "yes");
    SAME("%02d:%02d:%02d [%u] %s", 1, 2, 3, 4u, "msg");
#undef SAME
}

// The C standard leaves a null text for %s undefined, so this can't be compared with snprintf. The
// replacement "<NULL>" obeys the limit like other text, and the arguments after it keep their
// places.
TEST(FormatBounded, ANullTextPrintsAsNull) {
    const char* volatile none = nullptr;  // unknown to the compiler's format checks
    EXPECT_EQ(format_bounded(100, "[%s]", none), "[<NULL>]");
    EXPECT_EQ(format_bounded(100, "%s and %d", none, 5), "<NULL> and 5");
    EXPECT_EQ(format_bounded(5, "%s", none), "<NUL");
}

// A single conversion longer than the whole limit is cut at 1023 characters, and the "!" after it
// is dropped.
TEST(FormatBounded, CutsALongConversion) {
    const std::string long_text(3000, 'y');
    EXPECT_EQ(format_bounded(1024, "%s!", long_text.c_str()), std::string(1023, 'y'));
}

}  // namespace
}  // namespace vornd
