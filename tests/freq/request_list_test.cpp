// SPDX-License-Identifier: GPL-2.0-or-later
#include "freq/request_list.h"

#include <gtest/gtest.h>

namespace vornd::freq {
namespace {

// Parses request lists into names, passwords and optional times, and checks what is passed over,
// cut or replaced. The text comes from the remote system, so an option that makes no sense is
// dropped while its line still counts as a request. shown_name works on a single name and makes it
// fit to be shown.
TEST(RequestList, ReadsNamesAndOptions)
{
    struct row {
        const char* line;
        const char* name;
        const char* password;
        std::optional<std::int64_t> newer, older;
    };
    // Of two passwords the first one counts, and words without a leading mark are ignored.
    const row rows[] = {
        {"NODELIST.ZIP", "NODELIST.ZIP", "", {}, {}},
        {"  *.zip \t", "*.zip", "", {}, {}},
        {"SECRET !pw", "SECRET", "pw", {}, {}},
        {"FILE +1700000000", "FILE", "", 1700000000, {}},
        {"FILE -1700000000", "FILE", "", {}, 1700000000},
        {"FILE !pw +5 -9", "FILE", "pw", 5, 9},
        {"FILE +12x", "FILE", "", {}, {}},               // not a time: passed over
        {"FILE +9999999999999", "FILE", "", {}, {}},     // too long for a time
        {"FILE !first !second", "FILE", "first", {}, {}},
        {"FILE extra words", "FILE", "", {}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        auto got = parse_request_list(std::string(r.line) + "\r\n");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].name, r.name);
        EXPECT_EQ(got[0].password, r.password);
        EXPECT_EQ(got[0].newer_than, r.newer);
        EXPECT_EQ(got[0].older_than, r.older);
    }
}

TEST(RequestList, PassesOverEmptyAndCommentLinesAndStopsAtCtrlZ)
{
    // The literal is split after \x1a because c is a hex digit and would otherwise become part of
    // the escape. The text before the Ctrl-Z on the same line still counts, so b is read and c is
    // not.
    auto got = parse_request_list("a\r\n\r\n   \n; comment\nb\x1a" "c\r\n");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "a");
    EXPECT_EQ(got[1].name, "b");
    EXPECT_EQ(parse_request_list("last-line-without-end")[0].name, "last-line-without-end");
}

TEST(RequestList, IsBoundedWhateverTheRemoteSends)
{
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "f" + std::to_string(i) + "\n";
    auto got = parse_request_list(many);
    EXPECT_EQ(got.size(), max_requests);
    // The first requests are kept and the rest dropped: names count from f0, so the last one is
    // numbered max_requests - 1.
    EXPECT_EQ(got.back().name, "f" + std::to_string(max_requests - 1));

    // The line is cut before it is split into words, so the name fills the whole allowed length
    // and the password is lost.
    auto long_line = parse_request_list(std::string(300, 'x') + " !pw\n");
    ASSERT_EQ(long_line.size(), 1u);
    EXPECT_EQ(long_line[0].name.size(), max_request_line);
    EXPECT_EQ(long_line[0].password, "") << "options past the cut are not read";
}

TEST(RequestList, ShownNamesCarryNoControlCharacters)
{
    // Escape, DEL and the byte 0xff become one question mark each; the printable rest of the
    // escape sequence stays.
    EXPECT_EQ(shown_name("a\x1b[2Jb\x7f\xff"), "a?[2Jb??");
    EXPECT_EQ(shown_name(std::string(100, 'n')).size(), 64u);
}

}  // namespace
}  // namespace vornd::freq
