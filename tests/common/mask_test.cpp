// SPDX-License-Identifier: GPL-2.0-or-later
// The wildcard matcher and the file-kind tests built on it.
#include <gtest/gtest.h>

#include "common/mask.h"

namespace vornd {
namespace {

// With ignore_case set, ordinary characters match in either case, but classes and characters
// quoted with a backslash stay exact.
struct mask_case {
    const char* pattern;
    const char* text;
    bool ignore_case;
    bool matches;
};
// The quotes keep an empty pattern or text visible in the test output.
inline void PrintTo(const mask_case& c, std::ostream* os) {
    *os << "'" << c.pattern << "' ~ '" << c.text << "'" << (c.ignore_case ? " nocase" : "");
}

class MatchMask : public testing::TestWithParam<mask_case> {};

TEST_P(MatchMask, Table) {
    const mask_case& c = GetParam();
    EXPECT_EQ(match_mask(c.pattern, c.text, c.ignore_case), c.matches)
        << "pattern '" << c.pattern << "' text '" << c.text << "' ignore_case " << c.ignore_case;
}

// A star has to be able to try again further on. For "*ab" against "aab" it first takes nothing,
// "a" matches, and "b" fails on the second "a"; it then takes one character and "ab" fits the
// rest. The rows with an empty text fix what may match at the end: a star does, while "?" and a
// class, even a negated one, need a character.
INSTANTIATE_TEST_SUITE_P(Cases, MatchMask, testing::Values(
    // whole text against whole pattern
    mask_case{"", "", false, true},
    mask_case{"", "a", false, false},
    mask_case{"abc", "abc", false, true},
    mask_case{"abc", "abcd", false, false},
    mask_case{"abcd", "abc", false, false},
    // case
    mask_case{"*.pkt", "0000ABCD.PKT", true, true},
    mask_case{"*.PKT", "a.pkt", false, false},
    mask_case{"*.PKT", "a.pkt", true, true},
    // "?" needs a character
    mask_case{"*.su?", "12345678.SU0", true, true},
    mask_case{"*.su?", "12345678.SU", true, false},
    mask_case{"a?c", "abc", false, true},
    mask_case{"a?c", "ac", false, false},
    // "*"
    mask_case{"*", "", false, true},
    mask_case{"*", "anything", false, true},
    mask_case{"a*", "a", false, true},
    mask_case{"a**", "a", false, true},
    mask_case{"*a", "bbb", false, false},
    mask_case{"*x*y", "axbxcy", false, true},
    mask_case{"*ab", "aab", false, true},       // the first "a" found is not the one that matches
    mask_case{"*.*.z", "a.b.c.z", false, true},
    mask_case{"*?", "", false, false},
    mask_case{"*[0-9]", "abc7", false, true},
    mask_case{"*[0-9]", "abc", false, false},
    // classes
    mask_case{"[!a-c]*", "d.txt", true, true},
    mask_case{"[!a-c]*", "b.txt", true, false},
    mask_case{"[a-c]", "B", true, false},      // a class never ignores case
    mask_case{"[a-c]", "b", true, true},
    mask_case{"[abc]x", "cx", false, true},
    mask_case{"[a-]", "-", false, true},       // "-" before "]" is a character
    mask_case{"[a-]", "b", false, false},
    mask_case{"[\\]]", "]", false, true},      // an escaped "]" inside the class
    mask_case{"[\\!a]", "!", false, true},
    mask_case{"[a", "[a", false, true},        // no closing "]": an ordinary character
    mask_case{"[a", "a", false, false},
    mask_case{"[a-c]", "", false, false},      // the end never matches a class
    mask_case{"[!a]", "", false, false},
    mask_case{"[\x80-\xff]", "\xe4", false, true},  // byte values, not signed chars
    // backslash quoting is exact
    mask_case{"\\*x", "*x", false, true},
    mask_case{"\\*x", "ax", false, false},
    mask_case{"\\A", "a", true, false},
    mask_case{"a\\?", "a?", false, true},
    mask_case{"a\\?", "ab", false, false}));

TEST(FirstMatchingMask, GivesTheFirstMatchIgnoringCase) {
    // The second and third masks both match "abc.pkt", so the result depends on their order.
    std::vector<std::string> masks = {"*.tic", "*.PKT", "*.pkt"};
    const std::string* m = first_matching_mask("abc.pkt", masks);
    ASSERT_NE(m, nullptr);
    // The addresses are compared, not the texts: the result points into the caller's list, so it
    // is usable only while that list lives unchanged. No match, or an empty list, gives null.
    EXPECT_EQ(m, &masks[1]);
    EXPECT_EQ(first_matching_mask("abc.txt", masks), nullptr);
    EXPECT_EQ(first_matching_mask("abc.txt", {}), nullptr);
}

// The extension has to fit in full. For a TIC name the first letter may also be "z", but it can't
// be missing, so "file.ic" fails.
TEST(FileKinds, ByNameIgnoringCase) {
    EXPECT_TRUE(is_packet_name("0000ABCD.PKT"));
    EXPECT_FALSE(is_packet_name("0000abcd.pk"));
    EXPECT_TRUE(is_request_name("00010002.REQ"));
    EXPECT_TRUE(is_tic_name("file.TIC"));
    EXPECT_TRUE(is_tic_name("file.zic"));
    EXPECT_FALSE(is_tic_name("file.ic"));
    // An arcmail extension is two letters for a day of the week and exactly one more character,
    // which may be a digit or a letter. "a.su" has none and "a.su00" has two, so both are refused.
    for (const char* name : {"a.su0", "a.MOA", "a.tu9", "a.we1", "a.th0", "a.FR2", "a.sa0"})
        EXPECT_TRUE(is_arcmail_name(name)) << name;
    for (const char* name : {"a.su", "a.su00", "a.zip", "a.pkt"})
        EXPECT_FALSE(is_arcmail_name(name)) << name;
}

}  // namespace
}  // namespace vornd
