// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/frames.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/time.h>

#include <cctype>
#include <cstdio>
#include <sstream>

#include "support/log_capture.h"
#include "config/config_set.h"
#include "host/files.h"
#include "support/loopback.h"
#include "support/temp_tree.h"
#include "protocol/session.h"

namespace vornd {
namespace {

using test::message_frame;

// Runs the frame layer of a session over a local socket pair: the session owns one end and the
// test plays the peer on the other. Output goes from queue_message into a queue, and send_step
// either packs queued frames into the output buffer or sends what the buffer holds. Input comes
// through receive_step, which takes a header or a payload at a time. Both return 0 when the
// session must end. The tests step by hand and check counters, bytes and log lines between steps,
// so they depend on how much work one step does.
class FrameTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(test::make_local_pair(pair));
        // Reads at the peer's end give up after five seconds, so bytes that never arrive fail the
        // test instead of hanging it.
        timeval tv{5, 0};
        ::setsockopt(pair.b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        session_init(s, pair.a, nullptr, cfg);
    }

    // Runs send steps until nothing is queued or pending.
    void flush()
    {
        // The bound of 100 steps turns a stalled sender into a failure. A failed assertion here
        // leaves flush() alone, not the test that called it.
        for (int i = 0; i < 100 && (!s.message_queue.empty() || s.out_count != 0); ++i)
            ASSERT_NE(send_step(s, cfg), 0);
        ASSERT_TRUE(s.message_queue.empty());
        ASSERT_EQ(s.out_count, 0);
    }

    // Counts what the peer has written and the session has not yet taken from the socket.
    // Comparing it before and after a step shows exactly how many bytes that step read.
    size_t unread_by_session()
    {
        int n = 0;
        ::ioctl(pair.a, FIONREAD, &n);
        return static_cast<size_t>(n);
    }

    // Members are destroyed in reverse order, so the session goes before the settings and the
    // sockets it was set up with.
    test::socket_pair pair;
    config_set cfg;
    session_state s;
};

TEST_F(FrameTest, MessageFrameLayout)
{
    // The two texts are joined without a separator, so the blank after SYS has to be part of the
    // first one.
    queue_message(s, M_NUL, "SYS ", "abc");
    flush();
    // The length 8 counts the type byte and seven characters of text, and the top bit of the first
    // byte marks a message. The explicit 10 is needed because the literal contains zero bytes.
    std::string expected("\x80\x08\x00SYS abc", 10);
    EXPECT_EQ(test::read_exact(pair.b, expected.size()), expected);
}

TEST_F(FrameTest, DataFrameHeaders)
{
    // The length takes 15 bits, high byte first, and the last argument sets the top bit. So 4096
    // is 0x1000 and gives 10 00, while 32767 is 0x7FFF and becomes FF FF with the bit set.
    unsigned char h[2];
    put_frame_header(h, 4096, false);
    EXPECT_EQ(h[0], 0x10);
    EXPECT_EQ(h[1], 0x00);
    put_frame_header(h, 0, false);
    EXPECT_EQ(h[0], 0x00);
    EXPECT_EQ(h[1], 0x00);
    put_frame_header(h, 32767, true);
    EXPECT_EQ(h[0], 0xFF);
    EXPECT_EQ(h[1], 0xFF);
}

TEST_F(FrameTest, QueuedMessagesLeavePackedInOneSendBeforeData)
{
    queue_message(s, M_NUL, "one", nullptr);
    queue_message(s, M_ADR, "2:5020/1@fidonet", "");
    // Null texts are accepted and give the same frame as empty ones.
    queue_message(s, M_EOB, nullptr, nullptr);
    s.empty_frame_due = true;
    // Messages are counted when they are queued, before a byte has been sent.
    EXPECT_EQ(s.messages_in_batch, 3);

    // The first step packs all three frames into the output buffer, nothing more.
    ASSERT_EQ(send_step(s, cfg), 1);
    EXPECT_TRUE(s.message_queue.empty());
    std::string msgs = message_frame(M_NUL, "one") + message_frame(M_ADR, "2:5020/1@fidonet") +
                       message_frame(M_EOB, "");
    // The three frames take 6, 19 and 3 bytes, 28 together.
    EXPECT_EQ(s.out_count, static_cast<int>(msgs.size()));
    EXPECT_TRUE(s.empty_frame_due);

    // One send takes all of them; only then is the data frame built.
    ASSERT_EQ(send_step(s, cfg), 1);
    EXPECT_EQ(s.out_count, 0);
    EXPECT_EQ(test::read_exact(pair.b, msgs.size()), msgs);
    EXPECT_TRUE(s.empty_frame_due);
    // Building the data frame clears the flag, and its two header bytes go out with the step after
    // that.
    ASSERT_EQ(send_step(s, cfg), 1);
    EXPECT_FALSE(s.empty_frame_due);
    EXPECT_EQ(s.out_count, 2);
    ASSERT_EQ(send_step(s, cfg), 1);
    EXPECT_EQ(test::read_exact(pair.b, 2), std::string("\0\0", 2));
}

TEST_F(FrameTest, QueueLongerThanOneBufferLeavesInOrder)
{
    std::string big(20000, 'x');
    // Each big frame has 20003 bytes. Two of them would need 40006, more than the output buffer of
    // 32767 holds, so the second must wait in the queue.
    queue_message(s, M_NUL, big.c_str(), "");
    queue_message(s, M_NUL, big.c_str(), "");
    queue_message(s, M_EOB, "", "");
    ASSERT_EQ(send_step(s, cfg), 1);
    EXPECT_EQ(s.out_count, 20003);  // the second frame does not fit behind the first
    EXPECT_EQ(s.message_queue.size(), 2u);

    std::string expected = message_frame(M_NUL, big) + message_frame(M_NUL, big) + message_frame(M_EOB, "");
    std::string got;
    // Sending and reading take turns so that the socket does not stay full. A step that would
    // block is fine here; a return of 0 is not.
    for (int i = 0; i < 1000 && got.size() < expected.size(); ++i) {
        int rc = send_step(s, cfg);
        ASSERT_NE(rc, 0);
        char buf[65536];
        // A step that just packs the buffer sends nothing, so this read must not wait for bytes.
        ssize_t n = ::recv(pair.b, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, expected);
}

TEST_F(FrameTest, TooLongMessageEndsSession)
{
    test::log_capture log;
    // The 32767 in the log line is the text plus the type byte. The two header bytes bring the
    // frame to 32769, which no longer fits the buffer.
    std::string text(32766, 'a');  // frame of 32769 bytes
    queue_message(s, M_NUL, text.c_str(), "");
    // Queueing such a message succeeds; the session ends at the step that tries to pack it.
    EXPECT_EQ(send_step(s, cfg), 0);
    EXPECT_NE(log.text().find("size of msg we want to send is too big (32767)"), std::string::npos);
}

TEST_F(FrameTest, LongestMessageThatFits)
{
    // With three bytes of header and type this fills the output buffer to the last byte.
    std::string text(32764, 'a');  // frame of 32767 bytes
    queue_message(s, M_NUL, text.c_str(), "");
    ASSERT_EQ(send_step(s, cfg), 1);
    EXPECT_EQ(s.out_count, 32767);
}

TEST_F(FrameTest, FormattedTextIsCutAt339)
{
    std::string text(400, 'z');
    queue_message_format(s, M_NUL, "%s", text.c_str());
    ASSERT_EQ(s.message_queue.size(), 1u);
    // The stored length covers the whole frame: 339 characters, the type byte and the two header
    // bytes make 342.
    EXPECT_EQ(s.message_queue[0].frame_length, 339 + 3);
}

TEST_F(FrameTest, PasswordTextIsNeverLogged)
{
    test::log_capture log;
    queue_message(s, M_PWD, "secret-word", "");
    std::string text = log.text();
    // The message type must still show up in the log, which also proves that the capture works and
    // the next check is not passed by an empty log.
    EXPECT_NE(text.find("send message PWD"), std::string::npos);
    EXPECT_EQ(text.find("secret-word"), std::string::npos);
}

TEST_F(FrameTest, ReceiveNeverReadsPastAFrame)
{
    std::string eob = message_frame(M_EOB, "");
    std::string nul = message_frame(M_NUL, "hello");
    std::string data("\x00\x03xyz", 5);
    ASSERT_TRUE(test::write_all(pair.b, nul + eob + data));
    // The frames have 8, 3 and 5 bytes, 16 in total, and everything must have arrived before the
    // first step or the counts below would depend on timing.
    size_t total = nul.size() + eob.size() + data.size();
    while (unread_by_session() < total) usleep(1000);

    ASSERT_EQ(receive_step(s, cfg), 1);  // the header of the first frame
    EXPECT_EQ(unread_by_session(), total - 2);
    // The expected length is the type byte and the five letters of hello. Between frames it is -1,
    // which means a header comes next.
    EXPECT_EQ(s.expected_length, 6);
    ASSERT_EQ(receive_step(s, cfg), 1);  // its payload
    EXPECT_EQ(unread_by_session(), total - nul.size());
    EXPECT_EQ(s.expected_length, -1);
    EXPECT_FALSE(s.peer_eob_received);
    ASSERT_EQ(receive_step(s, cfg), 1);
    ASSERT_EQ(receive_step(s, cfg), 1);
    EXPECT_TRUE(s.peer_eob_received);
    EXPECT_EQ(unread_by_session(), data.size());
    EXPECT_EQ(s.messages_in_batch, 2);

    test::log_capture log;
    // No file is being received, so the block is read off the socket and dropped. It must be
    // consumed all the same, or its bytes would be taken for the next header.
    ASSERT_EQ(receive_step(s, cfg), 1);
    ASSERT_EQ(receive_step(s, cfg), 1);
    EXPECT_EQ(unread_by_session(), 0u);
    EXPECT_NE(log.text().find("ignoring data block (3 byte(s))"), std::string::npos);
    EXPECT_EQ(s.messages_in_batch, 2);
}

TEST_F(FrameTest, FrameArrivingByteByByteIsReassembled)
{
    std::string frame = message_frame(M_EOB, "");
    for (char c : frame) {
        // Checked before every byte, so the end of batch cannot take effect until the third and
        // last byte is in.
        EXPECT_FALSE(s.peer_eob_received);
        ASSERT_TRUE(test::write_all(pair.b, std::string(1, c)));
        while (unread_by_session() < 1) usleep(1000);
        // A step that gets part of a header or payload counts as success and keeps what it has for
        // the next call.
        ASSERT_EQ(receive_step(s, cfg), 1);
    }
    EXPECT_TRUE(s.peer_eob_received);
    EXPECT_EQ(s.expected_length, -1);
    EXPECT_EQ(s.bytes_read, 0);
}

// A data frame as it travels: header and bytes.
std::string data_frame(const std::string& bytes)
{
    std::string f;
    // Sizes must stay below 32768: a larger one would set the top bit and turn the frame into a
    // message.
    f += static_cast<char>(bytes.size() >> 8);
    f += static_cast<char>(bytes.size() & 0xFF);
    return f + bytes;
}

TEST_F(FrameTest, DataFrameReadTakesTheNextHeaderAndNoMore)
{
    std::string first = data_frame("abc"), second = data_frame("de");
    std::string nul = message_frame(M_NUL, "hello"), last = data_frame("xyz");
    ASSERT_TRUE(test::write_all(pair.b, first + second + nul + last));
    // The four frames have 5, 4, 8 and 5 bytes, 22 in total. The unread count then runs 20, 15,
    // 15, 11 and finally 5.
    size_t total = first.size() + second.size() + nul.size() + last.size();
    while (unread_by_session() < total) usleep(1000);

    ASSERT_EQ(receive_step(s, cfg), 1);  // the first header
    EXPECT_EQ(unread_by_session(), total - 2);
    // Reading two bytes past a data block saves a separate read for the next header. It cannot
    // take part of a later payload, as any frame has at least these two bytes.
    ASSERT_EQ(receive_step(s, cfg), 1);  // its bytes and the second header with them
    EXPECT_EQ(unread_by_session(), total - first.size() - 2);
    EXPECT_FALSE(input_frame_held(s));   // the second frame has bytes still to come
    ASSERT_EQ(receive_step(s, cfg), 1);  // the held header is taken: nothing read
    EXPECT_EQ(unread_by_session(), total - first.size() - 2);
    EXPECT_EQ(s.expected_length, 2);
    // Of the 15 bytes left, two are the block and two the header of the message, which leaves 11.
    ASSERT_EQ(receive_step(s, cfg), 1);  // the second block and the message's header
    EXPECT_EQ(unread_by_session(), nul.size() - 2 + last.size());
    ASSERT_EQ(receive_step(s, cfg), 1);
    // Behind a message nothing is read ahead, unlike behind a data block, so the last frame stays
    // in the socket untouched.
    ASSERT_EQ(receive_step(s, cfg), 1);  // the message, to its end and no further
    EXPECT_EQ(unread_by_session(), last.size());
    EXPECT_EQ(s.messages_in_batch, 1);
    EXPECT_EQ(s.expected_length, -1);
    EXPECT_EQ(s.bytes_read, 0);
}

TEST_F(FrameTest, EmptyFrameBehindADataFrameIsHeldAndTakenWithoutARead)
{
    test::log_capture log;
    ASSERT_TRUE(test::write_all(pair.b, data_frame("abc") + data_frame("")));
    while (unread_by_session() < 7) usleep(1000);
    ASSERT_EQ(receive_step(s, cfg), 1);
    ASSERT_EQ(receive_step(s, cfg), 1);
    EXPECT_EQ(unread_by_session(), 0u);
    // No poll would report the empty frame: it waits whole in the buffer.
    EXPECT_TRUE(input_frame_held(s));
    ASSERT_EQ(receive_step(s, cfg), 1);
    EXPECT_FALSE(input_frame_held(s));
    EXPECT_EQ(s.expected_length, -1);
    EXPECT_EQ(s.bytes_read, 0);
    EXPECT_NE(log.text().find("got block: 0 (data)"), std::string::npos);
}

// Messages and the data of a file, cut in two at every byte, in the clear and
// enciphered: every cut gives the same frames, and the file the same bytes, as the
// stream read whole.
class SplitStreamTest : public testing::TestWithParam<bool> {
protected:
    static std::string big_block()
    {
        std::string big(32767, '\0');
        // Neighbouring bytes differ and the pattern repeats after 256 bytes, so a lost, doubled or
        // shifted byte shows up in the comparison.
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
        return big;
    }
    static std::string frames()
    {
        // The order covers data behind data, an empty frame between blocks, and messages before,
        // between and after them. The single byte 0x80 looks like the start of a message header
        // and must still be taken as data.
        return test::message_frame(M_NUL, "SYS split") + data_frame("first") + data_frame("") +
               data_frame("second") + test::message_frame(M_NUL, "LOC between") +
               data_frame(std::string(1, '\x80')) + data_frame(big_block()) + data_frame("end") +
               test::message_frame(M_NUL, "ZYZ last");
    }
    // Has to list the data blocks of frames() in the same order; the empty frame adds nothing.
    static std::string file_bytes() { return "firstsecond\x80" + big_block() + "end"; }

    // Sends `bytes` cut at `cut` (0: whole) and steps the receiving session through
    // them; what it logged of each frame and what reached the file.
    void deliver(const std::string& bytes, size_t cut, std::string& frames_seen, std::string& file)
    {
        test::temp_tree tree;
        test::socket_pair pair;
        ASSERT_TRUE(test::make_local_pair(pair));
        config_set cfg;
        session_state s;
        session_init(s, pair.a, nullptr, cfg);
        crypt_keys keys;
        crypt_key(keys, "pw");
        if (GetParam()) {
            s.crypt_mode = crypt_on;
            // Taken before the keys are used on the wire bytes below, so both ends start from the
            // same key state.
            s.in_keys = keys;
        }
        const std::string path = tree.path("in.dt");
        s.in.file = open_stream(path, "ab");
        ASSERT_TRUE(s.in.file);
        // The buffering mode has to be set before the stream is used for anything else.
        std::setvbuf(s.in.file.get(), nullptr, _IONBF, 0);
        s.in.net_name = "split.bin";
        // Never complete (the test reads the partial), and too small to read ahead.
        s.in.size = decipher_ahead_threshold - 1;
        s.in_length = 0;

        std::string wire = bytes;
        // The stream is enciphered in one piece and cut afterwards, so the wire bytes are the same
        // for every cut.
        if (GetParam())
            crypt_encipher(keys, reinterpret_cast<unsigned char*>(wire.data()), wire.size());
        std::vector<std::string> pieces;
        if (cut == 0) pieces = {wire};
        else pieces = {wire.substr(0, cut), wire.substr(cut)};

        test::log_capture log;
        // A piece is written only after the previous one has been drained, so the session really
        // meets the gap at the cut.
        for (const std::string& piece : pieces) {
            ASSERT_TRUE(test::write_all(pair.b, piece));
            int n = 0;
            ::ioctl(pair.a, FIONREAD, &n);
            // Waits for the whole piece. Stepping earlier would add splits of the kernel's making
            // to the one under test.
            while (n < static_cast<int>(piece.size())) {
                usleep(200);
                ::ioctl(pair.a, FIONREAD, &n);
            }
            // An unread count of 0 is not the end: an empty frame may already be held in the
            // session, and it has to be handled before the next piece.
            for (int i = 0; i < 200 && (n > 0 || input_frame_held(s)); ++i) {
                ASSERT_EQ(receive_step(s, cfg), 1);
                ::ioctl(pair.a, FIONREAD, &n);
            }
            ASSERT_EQ(n, 0);
        }
        std::istringstream lines(log.text());
        // Everything up to the first closing bracket and the character behind it is dropped, so
        // the line prefix does not enter the comparison between runs.
        for (std::string line; std::getline(lines, line);)
            if (line.find("got block:") != std::string::npos || line.find("rcvd msg") != std::string::npos)
                frames_seen += line.substr(line.find(']') + 2) + "\n";
        EXPECT_EQ(s.in_length, file_bytes().size());
        // Closes the file before it is read back by name.
        s.in.file.reset();
        file = slurp_file(path);
        session_deinit(s, cfg);
    }

    static std::string slurp_file(const std::string& path)
    {
        std::string out;
        std::FILE* f = std::fopen(path.c_str(), "rb");
        // A missing file reads as empty, so it fails the comparison with the expected bytes.
        if (!f) return out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
        return out;
    }
};

TEST_P(SplitStreamTest, EveryCutGivesTheSameFramesAndBytes)
{
    const std::string bytes = frames();
    std::string whole_frames, whole_file;
    deliver(bytes, 0, whole_frames, whole_file);
    // The uncut run is checked against the known bytes first. Otherwise a fault common to all runs
    // would go unnoticed when they are compared with each other.
    ASSERT_EQ(whole_file, file_bytes());
    EXPECT_NE(whole_frames.find("rcvd msg NUL LOC between"), std::string::npos);
    EXPECT_NE(whole_frames.find("got block: 0 (data)"), std::string::npos);
    EXPECT_NE(whole_frames.find("rcvd msg NUL ZYZ last"), std::string::npos);

    // Every cut up to the big frame, a few inside it, and every cut behind it.
    const size_t big_at = bytes.find(data_frame("end")) - 32769;
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
        // The big frame starts at offset 46 and each cut runs a complete session. Inside the frame
        // only multiples of 4099 are tried, which makes eight cuts, while the three bytes next to
        // its ends are covered one by one.
        if (cut > big_at + 3 && cut < big_at + 32769 - 3 && cut % 4099 != 0) continue;
        std::string seen, file;
        deliver(bytes, cut, seen, file);
        ASSERT_EQ(seen, whole_frames) << "cut at " << cut;
        ASSERT_EQ(file, whole_file) << "cut at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, SplitStreamTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                             // The parameter says whether the stream is enciphered; the name makes
                             // a failing variant readable in the test list.
                             return p.param ? "Enciphered" : "Plain";
                         });

TEST_F(FrameTest, NothingToReadIsNoFailure)
{
    // An empty socket gives 1, the same as progress, while a connection closed by the peer gives
    // 0.
    EXPECT_EQ(receive_step(s, cfg), 1);
    EXPECT_FALSE(s.io_error);
}

struct bad_frame_case {
    std::string bytes;
    const char* log_text;
};

// Prints the log text as the name of the case, since the frame bytes are not readable.
void PrintTo(const bad_frame_case& c, std::ostream* os) { *os << c.log_text; }

// FrameTest is already a testing::Test, so the parameter comes in through the interface class.
// TestWithParam would bring in a second Test base.
class BadFrameTest : public FrameTest, public testing::WithParamInterface<bad_frame_case> {};

TEST_P(BadFrameTest, IgnoredAndTheNextFrameIsRead)
{
    test::log_capture log;
    // The end of batch behind the bad frame is the probe: it is recognised only if the bad frame
    // was consumed to its exact end.
    ASSERT_TRUE(test::write_all(pair.b, GetParam().bytes + message_frame(M_EOB, "")));
    for (int i = 0; i < 200 && !s.peer_eob_received; ++i) {
        ASSERT_EQ(receive_step(s, cfg), 1);
        usleep(500);
    }
    EXPECT_TRUE(s.peer_eob_received);
    EXPECT_FALSE(s.io_error);
    EXPECT_NE(log.text().find(GetParam().log_text), std::string::npos);
}

// The first case is a message header with length 0, which has no room even for a type byte. The
// other two are well formed but carry types the session does not know.
INSTANTIATE_TEST_SUITE_P(
    Frames, BadFrameTest,
    testing::Values(
        bad_frame_case{std::string("\x80\x00", 2), "zero length command from remote (must be at least 1)"},
        bad_frame_case{message_frame(11, "x"), "unknown msg type from remote: 11"},
        bad_frame_case{message_frame(255, ""), "unknown msg type from remote: 255"}));

// A frame the peer may send again and again: its line is written the first time, and
// the session's end gives one line with how often it came after that.
struct repeated_frame_case {
    const char* what;
    std::string bytes;
    std::string first_line;  // as written the first time
    // Shorter than the first line where that one carries details, such as a type number or a byte
    // count, that may differ between repeats.
    std::string kind;        // the text the count line begins with
};

void PrintTo(const repeated_frame_case& c, std::ostream* os) { *os << c.what; }

class RepeatedFrameTest : public FrameTest, public testing::WithParamInterface<repeated_frame_case> {};

TEST_P(RepeatedFrameTest, LoggedOnceThenCountedAtTheEnd)
{
    const repeated_frame_case& c = GetParam();
    s.auth_state = auth_nonsecure;  // logged in: a second M_PWD is a repeat
    std::string bytes;
    // Five copies must give one full line and a count of four.
    for (int k = 0; k < 5; ++k) bytes += c.bytes;
    test::log_capture log;
    ASSERT_TRUE(test::write_all(pair.b, bytes + message_frame(M_EOB, "")));
    for (int i = 0; i < 2000 && !s.peer_eob_received; ++i) {
        ASSERT_EQ(receive_step(s, cfg), 1);
        // Sleeps only while nothing is waiting, so a queue of frames is worked through without
        // delay.
        if (!s.peer_eob_received && unread_by_session() == 0) usleep(500);
    }
    ASSERT_TRUE(s.peer_eob_received);
    // The count line is written here, so the log must be read afterwards.
    session_deinit(s, cfg);
    const std::string text = log.text();
    size_t lines = 0;
    // The newline keeps the count line out of the tally. For the second password both lines begin
    // with the same words, but the count line goes on with "repeated".
    const std::string line = c.first_line + "\n";
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << text;
    EXPECT_NE(text.find(c.kind + " repeated 4 more times\n"), std::string::npos) << text;
}

// The literal "\x03" "abc" is split because a, b and c are hex digits and would otherwise be read
// as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Frames, RepeatedFrameTest,
    testing::Values(
        repeated_frame_case{"empty command", std::string("\x80\x00", 2),
                            "zero length command from remote (must be at least 1)",
                            "zero length command from remote"},
        repeated_frame_case{"unknown type", message_frame(11, "x"), "unknown msg type from remote: 11",
                            "unknown msg type from remote"},
        repeated_frame_case{"data without a file", std::string("\x00\x03" "abc", 5),
                            "ignoring data block (3 byte(s))", "ignoring data block"},
        repeated_frame_case{"second password", message_frame(M_PWD, "again"),
                            "Double M_PWD from remote! Ignored.", "Double M_PWD from remote! Ignored."},
        repeated_frame_case{"file request claim", message_frame(M_NUL, "FREQ"),
                            "Remote claims to have a FREQ for us", "Remote claims to have a FREQ for us"}),
    [](const testing::TestParamInfo<repeated_frame_case>& p) {
        // Test names may hold only letters, digits and underscores, so blanks are left out: "empty
        // command" becomes emptycommand.
        std::string name;
        for (char ch : std::string(p.param.what))
            if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
        return name;
    });

// The queue bound counts the bytes of the queued frames: the larger of four data blocks
// and one output buffer. Just at the bound the session still reads; one byte over, it
// waits. Thousands of tiny messages under the bound never make it wait, and a handful
// of large ones over it always do.
TEST_F(FrameTest, OutputQueueBoundIsInBytesJustUnderAndOver)
{
    test::log_capture quiet;  // each queued message is logged
    struct bound_case {
        int oblksize;
        size_t limit;  // the bound in bytes
    };
    // Four blocks of 4096 are 16384, less than the buffer, so the bound is 32767. Four blocks of
    // 16384 are 65536, which is more than the buffer and becomes the bound.
    for (const bound_case& c : {bound_case{4096, 32767}, bound_case{16384, 65536}}) {
        SCOPED_TRACE(c.oblksize);
        cfg.oblksize = c.oblksize;
        for (size_t over : {0, 1}) {
            s.message_queue.clear();
            // Frames of 1000 text bytes, then one that brings the total to the bound
            // (plus `over`).
            size_t total = 0;
            const std::string block(1000, 'b');
            // Stops while there is still room for more than one block, so the length of the last
            // text cannot go below zero. With the bound 32767, 31 frames of 1003 bytes make 31093
            // and leave 1674.
            while (c.limit - total > 2 * (block.size() + 16)) {
                queue_message(s, M_NUL, block.c_str(), nullptr);
                total += static_cast<size_t>(s.message_queue.back().frame_length);
            }
            // Queued just to measure what a frame costs without text, then taken out again. In the
            // example the last text is 1674 - 3 = 1671 characters, plus one when going over.
            queue_message(s, M_NUL, "", nullptr);
            const size_t empty_frame = static_cast<size_t>(s.message_queue.back().frame_length);
            s.message_queue.pop_back();
            const std::string last(c.limit - total - empty_frame + over, 'l');
            queue_message(s, M_NUL, last.c_str(), nullptr);
            total += static_cast<size_t>(s.message_queue.back().frame_length);
            ASSERT_EQ(total, c.limit + over);
            EXPECT_EQ(output_backlogged(s, cfg), over == 1) << total << " bytes queued";
        }
        // Many tiny frames under the bound, a few large ones over it.
        s.message_queue.clear();
        size_t total = 0;
        while (true) {
            queue_message(s, M_EOB, nullptr, nullptr);
            const size_t frame = static_cast<size_t>(s.message_queue.back().frame_length);
            // The frame that would pass the bound is removed again. At 3 bytes each, 10922 frames
            // make 32766 bytes under the smaller bound, and 21845 make 65535 under the larger.
            if (total + frame > c.limit) {
                s.message_queue.pop_back();
                break;
            }
            total += frame;
        }
        EXPECT_GT(s.message_queue.size(), 10000u);
        EXPECT_FALSE(output_backlogged(s, cfg)) << s.message_queue.size() << " frames, " << total << " bytes";
        s.message_queue.clear();
        const std::string large(c.limit / 4, 'L');
        // Five quarters exceed the bound even before the frame headers are added: 5 * 8194 = 40970
        // against 32767.
        for (int k = 0; k < 5; ++k) queue_message(s, M_NUL, large.c_str(), nullptr);
        EXPECT_TRUE(output_backlogged(s, cfg)) << "five frames of " << large.size() << " bytes";
        s.message_queue.clear();
    }
}

TEST_F(FrameTest, HandlerEndingTheSessionEndsTheStep)
{
    test::log_capture log;
    ASSERT_TRUE(test::write_all(pair.b, message_frame(M_ERR, "go away\n")));
    int rc = 1;
    // Header and payload take separate steps, and a step may also find nothing yet, so the loop
    // runs until the handler's 0 comes through.
    for (int i = 0; i < 200 && rc == 1; ++i) {
        rc = receive_step(s, cfg);
        usleep(500);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(s.io_error);  // only socket failures skip the closing exchange
    std::string text = log.text();
    // The newline sent by the peer is logged as an escape, so a message cannot break the log into
    // extra lines.
    EXPECT_NE(text.find("rcvd msg ERR go away\\x0a"), std::string::npos);
}

TEST_F(FrameTest, PeerClosingEndsTheSession)
{
    test::log_capture log;
    pair.close_b();
    EXPECT_EQ(receive_step(s, cfg), 0);
    // Unlike an error message from the peer, a closed connection is recorded as a socket failure.
    EXPECT_TRUE(s.io_error);
    EXPECT_NE(log.text().find("recv: connection closed by foreign host"), std::string::npos);
}

TEST_F(FrameTest, SendToClosedPeerFailsWithoutSignal)
{
    test::log_capture log;
    pair.close_b();
    queue_message(s, M_EOB, "", "");
    // This step just fills the output buffer, so it succeeds even though the peer is gone. The
    // next one touches the socket and fails.
    ASSERT_EQ(send_step(s, cfg), 1);
    // Reaching the checks below also shows that the failed send raised no SIGPIPE, whose default
    // action would end the test process.
    EXPECT_EQ(send_step(s, cfg), 0);
    EXPECT_TRUE(s.io_error);
    EXPECT_NE(log.text().find("send: "), std::string::npos);
}

TEST_F(FrameTest, FullSocketWouldBlock)
{
    std::string big(30000, 'q');
    int rc = 1;
    for (int i = 0; i < 10000 && rc != 2; ++i) {
        // Nobody reads at the other end, so the kernel's buffers fill up. A new message is queued
        // only when the previous one has left completely, which keeps the queue from growing.
        if (s.message_queue.empty() && s.out_count == 0) queue_message(s, M_NUL, big.c_str(), "");
        rc = send_step(s, cfg);
        ASSERT_NE(rc, 0);
    }
    EXPECT_EQ(rc, 2);
    // The unsent rest stays in the output buffer for a later step; a full socket is neither an
    // error nor a reason to drop bytes.
    EXPECT_GT(s.out_count, 0);
    EXPECT_FALSE(s.io_error);
}

struct args_case {
    const char* text;
    int count;
    std::vector<std::string> words;
    // What follows the required words, as the parser leaves it.
    const char* extras;  // null: failure
};

void PrintTo(const args_case& c, std::ostream* os) { *os << '"' << c.text << "\" " << c.count; }

class ParseArgsTest : public FrameTest, public testing::WithParamInterface<args_case> {};

TEST_P(ParseArgsTest, Splits)
{
    const args_case& c = GetParam();
    message_args args;
    bool ok = parse_message_args(c.count, c.text, "M_FILE", s, args);
    if (!c.extras) {
        EXPECT_FALSE(ok);
        // A failed parse must also tell the peer, with exactly one queued message.
        ASSERT_EQ(s.message_queue.size(), 1u);
        const auto& f = s.message_queue[0].frame;
        // Skips the two header bytes, so the comparison starts at the type byte.
        EXPECT_EQ(std::string(f.begin() + 2, f.end()), std::string("\x07M_FILE: cannot parse args"));
        return;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(args.words, c.words);
    EXPECT_EQ(args.extras, c.extras);
    EXPECT_TRUE(s.message_queue.empty());
}

// Words are separated by runs of blanks, tabs and line ends, and leading ones are skipped. Behind
// the last required word just one separator is dropped, so two blanks before NZ leave one in the
// extras. Too few words fail, including a text that is empty or all blanks.
INSTANTIATE_TEST_SUITE_P(
    Frames, ParseArgsTest,
    testing::Values(
        args_case{"a.pkt 100 1700000000 0", 4, {"a.pkt", "100", "1700000000", "0"}, ""},
        args_case{"a.pkt 100 1700000000 0 GZ", 4, {"a.pkt", "100", "1700000000", "0"}, "GZ"},
        args_case{"a.pkt 100 1700000000 -1  NZ x", 4, {"a.pkt", "100", "1700000000", "-1"}, " NZ x"},
        args_case{"  a\tb\r\nc ", 3, {"a", "b", "c"}, ""},
        args_case{"a b c", 4, {}, nullptr},
        args_case{"   ", 1, {}, nullptr},
        args_case{"", 3, {}, nullptr}));

}  // namespace
}  // namespace vornd
