// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/receiver.h"

#include <gtest/gtest.h>

#include "inbound/partial.h"
#include "protocol/receive_fixture.h"
#include "runtime/file_actions.h"

namespace vornd {
namespace {

using test::queued;
using msgs = std::vector<queued>;

class OfferedPartials : public test::receive_test {};

// A pair that already holds every byte (its confirmation went out before the last
// session broke) is offered again at its full size, with no data frame to follow, as
// the sender does for a confirmed-file status entry. The file must reach the inbound
// and be confirmed, not sit open until the peer's end of batch throws it away.
TEST_F(OfferedPartials, CompletePartialOfferedAtItsSizeIsFinishedAtOnce)
{
    for (const std::string name : {"a.zip", "0000abcd.pkt"}) {
        SCOPED_TRACE(name);
        write_partial(name == "a.zip" ? "00000001" : "00000002", header(name, 3, T, "2:5020/9@fidonet"),
                      "abc");
        ASSERT_EQ(offer(name, 3, T, "3"), 1);
        EXPECT_EQ(take_messages(), (msgs{{M_GOT, name + " 3 1700000000"}}));
        EXPECT_EQ(test::read_file(cfg.inbound + "/" + name), "abc");
        EXPECT_FALSE(s.in.file);
    }
    ASSERT_EQ(peer_says(M_EOB, ""), 1);
    EXPECT_TRUE(test::with_extension(partial_dir(), ".dt").empty());
}

// A later offer of another file must not drop the complete packet either.
TEST_F(OfferedPartials, CompletePacketPartialSurvivesTheNextOffer)
{
    write_partial("00000003", header("0000abcd.pkt", 3, T, "2:5020/9@fidonet"), "abc");
    ASSERT_EQ(offer("0000abcd.pkt", 3, T, "3"), 1);
    ASSERT_EQ(offer("b.zip", 2), 1);
    EXPECT_EQ(test::read_file(cfg.inbound + "/0000abcd.pkt"), "abc");
}

// Times past 2038 (and before 1970) go out in their unsigned 32-bit form; the receiver
// takes them, and its sign-extended answer confirms the file on the sending side.
TEST_F(OfferedPartials, TimesBeyondTheSigned32BitRangeConfirmTheSentFile)
{
    for (const std::string time : {"2200000000", "4294967295"}) {
        SCOPED_TRACE(time);
        ASSERT_EQ(peer_says(M_FILE, "late.txt 1 " + time + " 0"), 1);
        EXPECT_EQ(s.in.time, static_cast<int32_t>(static_cast<uint32_t>(std::stoull(time))));
        ASSERT_EQ(data("x"), 1);
        std::vector<queued> answer = take_messages();
        ASSERT_EQ(answer.size(), 1u);
        ASSERT_EQ(answer[0].type, M_GOT);
        delete_file(cfg.inbound + "/late.txt");

        std::string sent = tree.write("out/late.txt", "x");
        transfer_file f;
        f.net_name = "late.txt";
        f.path = sent;
        f.size = 1;
        f.time = static_cast<int32_t>(static_cast<uint32_t>(std::stoull(time)));
        f.action = 'd';
        s.sent_list.push_back(std::move(f));
        peer_says(M_GOT, answer[0].text);
        EXPECT_FALSE(file_exists(sent));
        EXPECT_TRUE(s.sent_list.empty() || s.sent_list.front().net_name.empty());
        s.sent_list.clear();
    }
}

}  // namespace
}  // namespace vornd
