// SPDX-License-Identifier: GPL-2.0-or-later
#include <bzlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <thread>

#include "support/log_capture.h"
#include "common/packet_header.h"
#include "protocol/compress.h"
#include "protocol/confirm.h"
#include "protocol/handshake.h"
#include "protocol/sender.h"
#include "protocol/session_loop.h"
#include "sender_fixture.h"

namespace vornd {
namespace {

using test::read_file;

// Plays the sending side of a session against a scripted peer. A test hands a queue entry to
// start_file_transfer, which returns 1 when a file is offered and 0 when there is nothing to send,
// then reads the M_FILE offer and draws the data frames. Where confirmation matters it answers
// with M_GOT or M_GET and looks at the disk for deleted, emptied or marked files. The session, the
// configuration and the temporary tree come from the fixture, and the offer has to be taken off
// the message queue before the next one is checked.
class SenderTest : public test::sender_test {
protected:
    // The session called 2:5020/50 (packet password "pktpassword"), a member of the
    // shared address 2:5020/999.
    void call_a_member_of_a_shared_address()
    {
        node_fields fields;
        fields.hosts = "*";
        fields.password = "sessionpw";
        // Longer than the eight bytes a packet header has for it, so the tests also see it cut to
        // "pktpassw"; it differs from the session password so that a mix-up shows.
        fields.packet_password = "pktpassword";
        s.called_node = add_node(addr("2:5020/50"), fields, cfg);
        share_entry share;
        share.shared = addr("2:5020/999");
        share.members.push_back(addr("2:5020/50"));
        cfg.shares.push_back(share);
    }
};

TEST_F(SenderTest, PlainFileIsOfferedAndSentInBlocks)
{
    // 300 bytes in blocks of 128 make frames of 128, 128 and 44.
    cfg.oblksize = 128;
    std::string content(300, 'x');
    content[0] = 'A';
    content[299] = 'Z';
    std::string path = tree.write("files/data.bin", content);
    queue_entry e = entry(path);
    ASSERT_EQ(start_file_transfer(s, &e, cfg), 1);
    EXPECT_EQ(only_message(M_FILE), offer_of("data.bin", path));

    auto frames = data_frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].size(), 128u);
    EXPECT_EQ(frames[2].size(), 44u);
    EXPECT_EQ(joined(frames), content);
    // Once the last frame is built the file leaves s.out and waits in sent_list for the peer's
    // M_GOT.
    EXPECT_FALSE(s.out.file);
    ASSERT_EQ(s.sent_list.size(), 1u);
    EXPECT_EQ(s.sent_list[0].net_name, "data.bin");
    EXPECT_FALSE(s.waiting_for_got);
}

TEST_F(SenderTest, WholeFileCrossesTheSocket)
{
    // The largest length that fits in the 15 bits a frame header has for it.
    cfg.oblksize = 32767;
    std::string content;
    // The pattern repeats every 256 bytes, which does not divide the block size, so a lost or
    // repeated full block puts the rest out of step.
    for (int i = 0; i < 200000; ++i) content += static_cast<char>(i * 7);
    std::string path = tree.write("files/big.bin", content);
    queue_entry e = entry(path);
    ASSERT_EQ(start_file_transfer(s, &e, cfg), 1);

    std::string received;
    // The peer's end is read in parallel: a socket buffer need not hold 200000 bytes, and sending
    // would stall with nobody reading.
    std::thread reader([&] {
        std::string header = test::read_exact(pair.b, 2);
        while (header.size() == 2) {
            // The top bit of the first byte marks a message and the other 15 bits are the length,
            // high byte first.
            unsigned len = (static_cast<unsigned char>(header[0]) & 0x7F) << 8 |
                           static_cast<unsigned char>(header[1]);
            bool message = static_cast<unsigned char>(header[0]) & 0x80;
            std::string body = test::read_exact(pair.b, len);
            // The M_FILE offer travels on the same stream and is not part of the content.
            if (!message) received += body;
            // Leaves before asking for another header, which would block once the sender has
            // nothing more to send.
            if (received.size() >= content.size()) break;
            header = test::read_exact(pair.b, 2);
        }
    });
    // The bound turns a transfer that makes no progress into a failed comparison of the content at
    // worst, as long as the output drains.
    for (int i = 0; i < 100000 && (s.out.file || s.out_count > 0 || !s.message_queue.empty()); ++i)
        ASSERT_NE(send_step(s, cfg), 0);
    while (s.out_count > 0) ASSERT_NE(send_step(s, cfg), 0);
    // The thread writes to received, so it may be compared only after the join.
    reader.join();
    EXPECT_EQ(received, content);
}

TEST_F(SenderTest, EmptyFileGetsOneEmptyFrame)
{
    std::string path = tree.write("files/empty.txt", "");
    queue_entry e = entry(path);
    ASSERT_EQ(start_file_transfer(s, &e, cfg), 1);
    EXPECT_EQ(only_message(M_FILE), offer_of("empty.txt", path));
    auto frames = data_frames();
    // A frame of length 0 is still a frame: next_data_frame returns 0 for it and a negative number
    // only when none is due.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].empty());
    EXPECT_EQ(s.sent_list.size(), 1u);
}

TEST_F(SenderTest, SmallNetmailIsDroppedWhateverTheSetting)
{
    test::log_capture log;
    // 60 bytes are the 58-byte packet header and the two-byte terminator, a packet with no message
    // in it. One byte more and the packet is sent.
    std::string small = tree.write("out/outbound/00000002.out", std::string(60, 'p'));
    std::string big = tree.write("out/outbound/00000003.out", std::string(61, 'p'));
    queue_entry e1 = entry(small, 'm', 'd');
    EXPECT_EQ(start_file_transfer(s, &e1, cfg), 0);
    // Dropping a packet still carries out the entry's action, here 'd', so the file doesn't come
    // up again.
    EXPECT_FALSE(tree.exists("out/outbound/00000002.out"));
    EXPECT_TRUE(take_messages().empty());

    queue_entry e2 = entry(big, 'm', 'd');
    ASSERT_EQ(start_file_transfer(s, &e2, cfg), 1);
    std::string offer = only_message(M_FILE);
    // The name is generated, so only what follows its eight hex digits can be compared.
    EXPECT_EQ(offer.find(".pkt 61 "), 8u) << offer;
    EXPECT_TRUE(tree.exists("out/outbound/00000003.out"));
    EXPECT_NE(log.text().find("skip empty pkt"), std::string::npos);
}

TEST_F(SenderTest, DontSendEmptyArcmailDropsOnlyArcmail)
{
    // At 1 the name decides: an empty file is dropped if it is named like arcmail, and any other
    // empty file is offered. At 2 the plain attachment is dropped too.
    cfg.dont_send_empty = 1;
    std::string arc = tree.write("files/0000ffff.mo1", "");
    std::string attach = tree.write("files/note.txt", "");
    queue_entry e1 = entry(arc, 0, 'd');
    EXPECT_EQ(start_file_transfer(s, &e1, cfg), 0);
    EXPECT_FALSE(tree.exists("files/0000ffff.mo1"));

    queue_entry e2 = entry(attach, 0, 'd');
    ASSERT_EQ(start_file_transfer(s, &e2, cfg), 1);
    EXPECT_EQ(only_message(M_FILE), offer_of("note.txt", attach));
    EXPECT_TRUE(tree.exists("files/note.txt"));

    cfg.dont_send_empty = 2;
    queue_entry e3 = entry(tree.write("files/other.txt", ""), 0, 0);
    EXPECT_EQ(start_file_transfer(s, &e3, cfg), 0);
    EXPECT_TRUE(tree.exists("files/other.txt"));  // action 0: the file is left
}

TEST_F(SenderTest, UnreadableEntryAndNotToSendListGiveNothing)
{
    test::log_capture log;
    queue_entry missing = entry(tree.path("files/missing.txt"));
    EXPECT_EQ(start_file_transfer(s, &missing, cfg), 0);
    EXPECT_NE(log.text().find("files/missing.txt: cannot open: "), std::string::npos);

    std::string path = tree.write("files/kept.txt", "abc");
    // The file exists and can be read, so the list alone keeps it from being offered.
    s.not_to_send.push_back(path);
    queue_entry e = entry(path);
    EXPECT_EQ(start_file_transfer(s, &e, cfg), 0);
    EXPECT_TRUE(s.message_queue.empty());
}

TEST_F(SenderTest, FlowFileOffersItsLinesInOrder)
{
    test::log_capture log;
    std::string a = tree.write("files/a.txt", "aaa");
    std::string b = tree.write("files/b.txt", "bbbb");
    std::string c = tree.write("files/c.txt", "cc");
    std::string missing = tree.path("files/gone.txt");
    // The first character of a line sets the action: ^ deletes the file after sending, # empties
    // it, none leaves it, and ~ marks a line already done. The blank line, the trailing spaces and
    // the \r must not become part of a path.
    std::string flo = tree.write("out/outbound/00000002.flo",
                                 "^" + a + "\n~/old/done.txt\n\n^" + missing + "  \n#" + b +
                                     "\r\n" + c + "\n");
    queue_entry e = entry(flo, 'l');
    ASSERT_EQ(start_file_transfer(s, &e, cfg), 1);
    EXPECT_EQ(only_message(M_FILE), offer_of("a.txt", a));
    EXPECT_EQ(s.out.action, 'd');
    EXPECT_EQ(s.out.flow_path, flo);
    // The kind 'l' belongs to the flow file; a file named in it is sent as a plain one.
    EXPECT_EQ(s.out.kind, 0);
    data_frames();
    // M_GOT carries name, size and time without an offset, so the final " 0" of the offer, two
    // characters, is cut off.
    ASSERT_EQ(peer_says(M_GOT, offer_of("a.txt", a).substr(0, offer_of("a.txt", a).size() - 2)), 1);
    EXPECT_FALSE(tree.exists("files/a.txt"));
    // The mark is written over the ^, so the line keeps its length and the lines after it their
    // places.
    EXPECT_EQ(read_file(flo).substr(0, 1), "~");

    // The missing file's line is marked done and the next line is offered.
    ASSERT_EQ(start_file_transfer(s, nullptr, cfg), 1);
    EXPECT_NE(log.text().find("start_file_transfer: " + missing + ": "), std::string::npos);
    EXPECT_EQ(only_message(M_FILE), offer_of("b.txt", b));
    EXPECT_EQ(s.out.action, 't');
    data_frames();
    // The M_GOT for a.txt took its entry off sent_list, so b.txt is now the first.
    ASSERT_EQ(peer_says(M_GOT, "b.txt 4 " + std::to_string(s.sent_list[0].time)), 1);
    EXPECT_TRUE(tree.exists("files/b.txt"));
    // Action 't' keeps the file but cuts it to nothing.
    EXPECT_EQ(read_file(b), "");

    ASSERT_EQ(start_file_transfer(s, nullptr, cfg), 1);
    EXPECT_EQ(only_message(M_FILE), offer_of("c.txt", c));
    EXPECT_EQ(s.out.action, 0);
    // The line of c.txt is unmarked because its M_GOT has not come yet, and the spaces and the \r
    // are kept as they were.
    EXPECT_EQ(read_file(flo), "~" + a + "\n~/old/done.txt\n\n~" + missing + "  \n~" + b +
                                  "\r\n" + c + "\n");
    data_frames();
    ASSERT_EQ(peer_says(M_GOT, "c.txt 2 " + std::to_string(s.sent_list[0].time)), 1);
    EXPECT_EQ(read_file(c), "cc");

    // No lines left: the flow file goes.
    EXPECT_EQ(start_file_transfer(s, nullptr, cfg), 0);
    EXPECT_FALSE(s.flow.file);
    EXPECT_FALSE(tree.exists("out/outbound/00000002.flo"));
}

TEST_F(SenderTest, FlowLineNotConfirmedStaysUnmarked)
{
    std::string a = tree.write("files/a.txt", "aaa");
    std::string flo = tree.write("out/outbound/00000002.flo", "^" + a + "\n");
    queue_entry e = entry(flo, 'l');
    ASSERT_EQ(start_file_transfer(s, &e, cfg), 1);
    data_frames();
    s.flow = transfer_file();  // the session breaks off here
    s.sent_list.clear();
    // The line is marked by M_GOT and not by the last frame built, so a broken session leaves both
    // files as they were and the line can be sent again.
    EXPECT_EQ(read_file(flo), "^" + a + "\n");
    EXPECT_EQ(read_file(a), "aaa");
}

TEST_F(SenderTest, FlowLineThroughFtrans)
{
    std::string real = tree.write("real/a.txt", "aaa");
    // The prefix matches regardless of case: /DOS/ applies to /dos/a.txt and turns it into
    // real/a.txt in the tree.
    cfg.ftrans.push_back({"/DOS/", tree.path("real/")});
    std::string flo = tree.write("out/outbound/00000002.flo", "^/dos/a.txt\n");
    queue_entry e = entry(flo, 'l');
    ASSERT_EQ(start_file_transfer(s, &e, cfg), 1);
    EXPECT_EQ(only_message(M_FILE), offer_of("a.txt", real));
    data_frames();
    ASSERT_EQ(peer_says(M_GOT, "a.txt 3 " + std::to_string(s.sent_list[0].time)), 1);
    EXPECT_FALSE(tree.exists("real/a.txt"));
    // The translated path is used to open and delete the file, while the flow file keeps the path
    // as written.
    EXPECT_EQ(read_file(flo), "~/dos/a.txt\n");
}

TEST_F(SenderTest, NrModeWaitsForGet)
{
    s.nr_flags |= nr_offer_minus1;
    std::string path = tree.write("files/nr.txt", "0123456789");
    queue_entry e = entry(path);
    ASSERT_EQ(start_file_transfer(s, &e, cfg), 1);
    // Offset -1 asks the peer to name the starting point, and no data is due until its M_GET
    // comes.
    EXPECT_EQ(only_message(M_FILE), offer_of("nr.txt", path, "-1"));
    EXPECT_TRUE(s.waiting_for_get);
    EXPECT_TRUE(data_frames().empty());

    std::string got = offer_of("nr.txt", path, "4");
    ASSERT_EQ(peer_says(M_GET, got), 1);
    // The offer is repeated with the offset from the M_GET, and the data starts there: from offset
    // 4 of ten digits, "456789".
    EXPECT_EQ(only_message(M_FILE), got);
    EXPECT_FALSE(s.waiting_for_get);
    EXPECT_EQ(joined(data_frames()), "456789");
}

TEST_F(SenderTest, NdModeWaitsForEachGot)
{
    s.nd_flags |= nd_peer_asked;
    s.has_queue = true;
    std::string p1 = tree.write("files/one.txt", "1");
    std::string p2 = tree.write("files/two.txt", "22");
    s.queue.push_back(entry(p1));
    s.queue.push_back(entry(p2));
    ASSERT_EQ(start_file_transfer(s, queue_next(s.queue), cfg), 1);
    take_messages();
    data_frames();
    // All the data is out, yet the session holds back the next file until this one is confirmed.
    EXPECT_TRUE(s.waiting_for_got);
    EXPECT_FALSE(file_being_sent(s));

    // With an empty offset the offer ends in one space, which is cut to give the M_GOT text.
    std::string got = offer_of("one.txt", p1, "").substr(0, offer_of("one.txt", p1, "").size() - 1);
    ASSERT_EQ(peer_says(M_GOT, got), 1);
    EXPECT_FALSE(s.waiting_for_got);
    // The name is net and node in hex: 5020 is 139c and node 2 is 0002.
    std::string stc = tree.path("out/outbound/139c0002.stc");
    // The status file records the last file confirmed, in the words of its M_GOT.
    EXPECT_EQ(read_file(stc), got);
    EXPECT_EQ(s.files_sent, 1);
    EXPECT_EQ(s.bytes_sent, 1u);

    ASSERT_EQ(start_file_transfer(s, queue_next(s.queue), cfg), 1);
    EXPECT_EQ(only_message(M_FILE), offer_of("two.txt", p2));
    // The normal end of the session clears the status.
    EXPECT_EQ(ND_set_status("", s.nd_addr, s, cfg), 1);
    EXPECT_FALSE(tree.exists("out/outbound/139c0002.stc"));
}

TEST_F(SenderTest, StatusEntryIsOfferedAtItsSize)
{
    queue_entry e = entry("file\\x20one.zip", 's');
    e.size = 5000;
    e.time = 1700000000;
    ASSERT_EQ(start_file_transfer(s, &e, cfg), 1);
    // The offset equals the size, so there is nothing left to send; no file of that name is on the
    // disk, and size and time come from the entry.
    EXPECT_EQ(only_message(M_FILE), "file\\x20one.zip 5000 1700000000 5000");
    EXPECT_TRUE(data_frames().empty());
}

// A type-2+ packet (zone and point in the header) to zone:net/node.0.
std::string packet_to(int zone, int net, int node, size_t total)
{
    // The total must cover the 58-byte header, since the fields below are written at fixed
    // offsets.
    std::string pkt(total, '\0');
    auto* h = reinterpret_cast<uint8_t*>(pkt.data());
    h[18] = 2;  // packet type
    h[41] = 1;  // capability word and its validation copy: 2+
    h[44] = 1;
    packet_addresses a;
    a.orig_zone = 2, a.orig_net = 5020, a.orig_node = 1, a.orig_point = 0;
    a.dest_zone = zone, a.dest_net = net, a.dest_node = node, a.dest_point = 0;
    EXPECT_TRUE(write_packet_addresses(h, a));
    // The password field starts at byte 26. A known value there shows whether it was replaced.
    std::memcpy(h + 26, "OLDPASS!", 8);
    return pkt;
}

// The bytes of a compressed stream, restored by the library in one call.
std::string restored(int method, const std::string& stream, size_t size)
{
    // The buffer must hold the whole restored text: the libraries report an error if it is too
    // small. It is then cut to the length they return, so a short result shows.
    std::string out(size, '\0');
    if (method == method_gz) {
        uLongf len = static_cast<uLongf>(size);
        EXPECT_EQ(::uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                               reinterpret_cast<const Bytef*>(stream.data()), stream.size()),
                  Z_OK);
        out.resize(len);
    } else {
        auto len = static_cast<unsigned>(size);
        EXPECT_EQ(BZ2_bzBuffToBuffDecompress(out.data(), &len, const_cast<char*>(stream.data()),
                                             static_cast<unsigned>(stream.size()), 0, 0),
                  BZ_OK);
        out.resize(len);
    }
    return out;
}

TEST_F(SenderTest, SharedPacketTakesTheCalledNodesAddressAndPassword)
{
    call_a_member_of_a_shared_address();

    std::string original = packet_to(2, 5020, 999, 200);
    std::string path = tree.write("out/outbound/0000ffff.pkt", original);
    queue_entry e = entry(path, 0, 0, "2:5020/999");
    ASSERT_EQ(start_file_transfer(s, &e, cfg), 1);
    std::string sent = joined(data_frames());
    ASSERT_EQ(sent.size(), 200u);
    packet_addresses got;
    ASSERT_TRUE(read_packet_addresses(reinterpret_cast<const uint8_t*>(sent.data()), got));
    // Node 999 becomes 50 in the destination, and the origin stays as it was.
    EXPECT_EQ(got.dest_node, 50);
    EXPECT_EQ(got.orig_node, 1);
    EXPECT_EQ(sent.substr(26, 8), "pktpassw");
    // The header ends at byte 58, and the messages after it must arrive unchanged.
    EXPECT_EQ(sent.substr(58), original.substr(58));
    EXPECT_EQ(read_file(path), original);  // the local file is untouched
}

// Sent compressed, the packet is read in large pieces: only its header, in the first,
// is changed.
TEST_F(SenderTest, SharedPacketSentCompressedTakesTheCalledNodesAddress)
{
    call_a_member_of_a_shared_address();
    s.remote_extcmd = true;
    cfg.zrules = {{"*", false}};
    // More than three pieces, so the later reads hold no header and a change made to each piece
    // would show.
    std::string original = packet_to(2, 5020, 999, 3 * compress_piece_size + 100);
    // A text of 13 characters, repeated, compresses well, which the size check below needs.
    for (size_t at = 58; at < original.size(); ++at) original[at] = "area netmail\r"[at % 13];
    std::string path = tree.write("out/outbound/0000fffd.pkt", original);
    for (int method : {method_gz, method_bz2}) {
        s.remote_extras = method;
        queue_entry e = entry(path, 0, 0, "2:5020/999");
        ASSERT_EQ(start_file_transfer(s, &e, cfg), 1);
        EXPECT_NE(only_message(M_FILE).find(method == method_gz ? " GZ" : " BZ2"),
                  std::string::npos);
        std::string stream = joined(data_frames());
        // A stream under a quarter of the size shows that the data really went out compressed.
        ASSERT_LT(stream.size(), original.size() / 4);
        std::string sent = restored(method, stream, original.size());
        ASSERT_EQ(sent.size(), original.size());
        packet_addresses got;
        ASSERT_TRUE(read_packet_addresses(reinterpret_cast<const uint8_t*>(sent.data()), got));
        EXPECT_EQ(got.dest_node, 50);
        EXPECT_EQ(sent.substr(26, 8), "pktpassw");
        // Compared inside EXPECT_TRUE, a failure prints the method and not two long packets.
        EXPECT_TRUE(sent.substr(58) == original.substr(58)) << method;
        // No M_GOT is played here, so the entry is removed by hand before the same file is offered
        // again.
        s.sent_list.clear();
    }
    EXPECT_EQ(read_file(path), original);
}

TEST_F(SenderTest, PacketForAnotherAddressIsLeftAlone)
{
    // The share covers 2:5020/999 and the packet is for 2:5020/3, so its header, old password
    // included, goes out as it is.
    cfg.shares.push_back({addr("2:5020/999"), {addr("2:5020/50")}});
    std::string original = packet_to(2, 5020, 3, 100);
    std::string path = tree.write("out/outbound/0000fffe.pkt", original);
    queue_entry e = entry(path);
    ASSERT_EQ(start_file_transfer(s, &e, cfg), 1);
    EXPECT_EQ(joined(data_frames()), original);
}

TEST_F(SenderTest, ShortReadEndsTheSession)
{
    test::log_capture log;
    std::string path = tree.write("files/shrinks.txt", std::string(1000, 's'));
    queue_entry e = entry(path);
    ASSERT_EQ(start_file_transfer(s, &e, cfg), 1);
    // The file shrinks after the offer has promised 1000 bytes, and the frame can't be filled.
    ASSERT_EQ(::truncate(path.c_str(), 10), 0);
    // Called directly because data_frames stops at any negative result and could not tell a
    // failure from the end of the data.
    EXPECT_EQ(next_data_frame(s, cfg), data_frame_failed);
    EXPECT_NE(log.text().find("error reading " + path + ": expected 1000, read 10"),
              std::string::npos);
}

}  // namespace
}  // namespace vornd
