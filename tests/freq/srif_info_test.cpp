// SPDX-License-Identifier: GPL-2.0-or-later
#include "freq/srif_info.h"

#include <gtest/gtest.h>

namespace vornd::freq {
namespace {

// Parses SRIF text into srif_info and checks both the lines that are used and the values that
// cannot be. Each line is read by itself, so a bad one leaves its own field at the default and the
// lines after it still count.
TEST(SrifInfo, ReadsTheLinesItUses)
{
    // Line ends are mixed, one keyword is in lower case and ResponseList has trailing blanks that
    // must not enter the path. Both AKA lines are kept, in order.
    srif_info s = parse_srif("Sysop Some One\r\nAKA 2:5020/1@fidonet\r\naka 2:5020/1.7@fidonet\n"
                             "Baud 115200\nTime -1\nRequestList /in/0001.req\n"
                             "ResponseList /out/139c0001.rsp  \nRemoteStatus PROTECTED\n"
                             "Password very-secret\nSystemStatus LISTED\nSessionType OTHER\n");
    EXPECT_EQ(s.akas, (std::vector<std::string>{"2:5020/1@fidonet", "2:5020/1.7@fidonet"}));
    EXPECT_EQ(s.request_list, "/in/0001.req");
    EXPECT_EQ(s.response_list, "/out/139c0001.rsp");
    EXPECT_TRUE(s.protected_session);
    EXPECT_EQ(s.baud, 115200u);
    EXPECT_TRUE(s.password_given);
}

TEST(SrifInfo, OddValuesAreTakenSafely)
{
    struct row {
        const char* text;
        bool protect;
        std::uint64_t baud;
    };
    // Baud values that are negative, followed by letters or too large all become 0, which the
    // limits take as no known rate. RemoteStatus matches in any case but only as a whole word,
    // since UNPROTECTED contains PROTECTED.
    const row rows[] = {
        {"RemoteStatus UNPROTECTED\nBaud -5\n", false, 0},
        {"RemoteStatus protected\nBaud 12x\n", true, 0},
        {"RemoteStatus\nBaud 99999999999999999999\n", false, 0},
        {"", false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        srif_info s = parse_srif(r.text);
        EXPECT_EQ(s.protected_session, r.protect);
        EXPECT_EQ(s.baud, r.baud);
        EXPECT_FALSE(s.password_given);
    }
    // Cutting the line instead would leave a shortened path, and the response would go to the
    // wrong file.
    srif_info cut = parse_srif("ResponseList /" + std::string(2000, 'x') + "\nRequestList /r\n");
    EXPECT_EQ(cut.response_list, "") << "an overlong line is passed over";
    EXPECT_EQ(cut.request_list, "/r");
}

}  // namespace
}  // namespace vornd::freq
