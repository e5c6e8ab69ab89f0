// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/compress.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "host/files.h"
#include "support/log_capture.h"
#include "config/config_set.h"
#include "protocol/frames.h"
#include "protocol/session.h"
#include "support/temp_tree.h"

namespace vornd {
namespace {

// Text-like content that compresses well, with some noise so that it is not trivial.
std::string compressible(size_t size, unsigned seed = 1)
{
    // The generator's sequence is fixed by the C++ standard, so a given size and seed produce the
    // same content on every run.
    std::mt19937 rng(seed);
    static const char* const words[] = {"netmail ", "echomail ", "packet ", "arcmail ",
                                        "zone ", "node ", "point\n", "0123456789 "};
    std::string text;
    while (text.size() < size) {
        // The 8 must equal the number of words above.
        text += words[rng() % 8];
        // After about one word in sixteen comes a random byte. It may be zero or above 127, so
        // code that treats the content as C text would fail.
        if (rng() % 16 == 0) text += static_cast<char>(rng() & 0xFF);
    }
    // The loop can overshoot by part of a word and a noise byte. This cuts the text to the exact
    // size, and size 0 gives an empty string.
    text.resize(size);
    return text;
}

// The stream the library makes of `content` in one call with the session's parameters.
std::string one_call_stream(int method, const std::string& content)
{
    // Room for content that does not shrink: 300000 bytes get 300000 + 6000 + 1024 = 307024. The
    // constant part also covers the header and trailer of an empty input.
    std::string out(content.size() + content.size() / 50 + 1024, '\0');
    if (method == method_gz) {
        // Passed in as the capacity and changed by the library to the length written. The bzip2
        // branch works the same way.
        uLongf len = static_cast<uLongf>(out.size());
        // Fixed at the default level, so a test that compares a session's stream with this one
        // must leave cfg.zlevel alone.
        EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                            reinterpret_cast<const Bytef*>(content.data()), content.size(),
                            Z_DEFAULT_COMPRESSION),
                  Z_OK);
        out.resize(len);
    } else {
        auto len = static_cast<unsigned>(out.size());
        // The 1 selects blocks of 100 kB and the last 0 the library's default work factor. The
        // block size shapes the stream, so it has to agree with the session's. The cast is needed
        // because the library's parameter is not const, though it only reads the source.
        EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(content.data()),
                                           static_cast<unsigned>(content.size()), 1, 0, 0),
                  BZ_OK);
        out.resize(len);
    }
    return out;
}

// Goes through the shell because the commands redirect their output. The result is 0 only when the
// command succeeded.
int run_shell(const std::string& command)
{
    return std::system(command.c_str());
}

// The file name is appended by the test and arrives as sys.argv[1]. On a damaged or incomplete
// stream Python raises an error and exits with a nonzero status, which fails the test.
const char* const python_inflate =
    "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1],\"rb\").read()))'";
const char* const python_deflate =
    "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(open(sys.argv[1],\"rb\").read(), 6))'";

// One session serves both directions. To send, call offer, then choose_compression, then send_all;
// receive does all its steps itself. State in s and cfg lasts through a test, so loops have to set
// again whatever an earlier round changed.
class CompressTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Both methods are open by default, and then BZ2 is chosen. Tests force a method by
        // narrowing remote_extras to it.
        s.remote_extras = method_gz | method_bz2;
        s.own_extras = method_gz | method_bz2;
        s.remote_extcmd = true;
        // In a rule, false permits compression for the mask and true forbids it. Without a
        // matching rule nothing is compressed, so this one is needed.
        cfg.zrules = {{"*", false}};
    }

    // Offers `content` as a file named `name` the way the sender does.
    void offer(const std::string& name, const std::string& content)
    {
        std::string path = tree.write(name, content);
        // Starts from an empty record, so that no open file or offset of an earlier offer remains.
        s.out = transfer_file();
        s.out.path = path;
        s.out.net_name = name;
        // Must match the file, because the sender reads up to this size and fails when the file
        // ends sooner.
        s.out.size = static_cast<int64_t>(content.size());
        s.out.file = open_stream(path, "rb");
        // A fatal assertion needs a function returning void. It leaves only offer, and the calling
        // test goes on.
        ASSERT_TRUE(s.out.file);
        // Has to come before the first read. Without a buffer, stdio holds no bytes of the file
        // read ahead.
        std::setvbuf(s.out.file.get(), nullptr, _IONBF, 0);
    }

    // Runs compressed_data_frame until the stream ends; gives the frames.
    std::vector<std::string> send_all()
    {
        std::vector<std::string> frames;
        std::vector<unsigned char> data(max_frame_payload);
        // The bound only keeps a stream that never reports its end from hanging the test.
        for (int i = 0; i < 1000000; ++i) {
            bool ended = false;
            int n = compressed_data_frame(s, data.data(), ended, cfg);
            EXPECT_GE(n, 0);
            // A negative count is an error and must not reach the size_t cast below. The check
            // above it cannot stop the function, as this one returns a value.
            if (n < 0) break;
            EXPECT_LE(n, cfg.oblksize);
            // Stored before `ended` is looked at, because the call that ends the stream may also
            // deliver its last bytes.
            frames.emplace_back(reinterpret_cast<char*>(data.data()), static_cast<size_t>(n));
            if (ended) break;
        }
        return frames;
    }

    static std::string joined(const std::vector<std::string>& frames)
    {
        std::string all;
        for (const std::string& f : frames) all += f;
        return all;
    }

    // Receives `stream` in frames of the given sizes (cycled) into a partial file.
    std::string receive(int method, const std::string& stream, std::vector<size_t> sizes)
    {
        std::string path = tree.path("partial.dt");
        s.in = transfer_file();
        s.in.net_name = "incoming";
        s.in.size = INT64_MAX;  // announced sizes are not what these cases look at
        s.in.file = open_stream(path, "wb");
        EXPECT_TRUE(s.in.file);
        // Sets the method before the first frame; decompress_data_frame is not told which one to
        // use.
        EXPECT_EQ(start_receive_compression(s, method == method_gz ? "GZ" : "BZ2", "incoming"), 1);
        size_t at = 0, k = 0;
        while (at < stream.size()) {
            // The sizes repeat and the last frame is shortened to what is left. {1, 7, 1023, 1025}
            // covers 2056 bytes per round. The list must not be empty, as the index is taken
            // modulo its length.
            size_t n = std::min(sizes[k++ % sizes.size()], stream.size() - at);
            EXPECT_EQ(decompress_data_frame(s, reinterpret_cast<const unsigned char*>(stream.data()) + at, n), 1);
            at += n;
        }
        // Closing writes out what stdio still buffers. Reading the file earlier could miss its
        // tail.
        s.in.file.reset();
        return test::read_file(path);
    }

    // Declared before s and so destroyed after it: files still open in the session are closed
    // before the tree goes.
    test::temp_tree tree;
    config_set cfg;
    session_state s;
};

TEST_F(CompressTest, SentStreamsAreRestoredByIndependentTools)
{
    const std::string content = compressible(300000);
    // Pairs a middle, a small and the largest frame size with different levels. Level 0 stands for
    // the default, not for storing.
    struct {
        int oblksize;
        int zlevel;
    } cases[] = {{4096, 0}, {128, 9}, {32767, 1}};
    for (const auto& c : cases) {
        cfg.oblksize = c.oblksize;
        cfg.zlevel = c.zlevel;

        offer("mail.pkt", content);
        s.remote_extras = method_bz2;
        EXPECT_STREQ(choose_compression(s, cfg), " BZ2");
        std::vector<std::string> frames = send_all();
        // The end of a stream clears the method and the compressor, so every file needs its own
        // choose_compression. The byte count is kept for the check below.
        EXPECT_EQ(s.compress.send_method, method_none);
        EXPECT_FALSE(s.compress.compressor);
        EXPECT_EQ(s.compress.compress_in, content.size());
        // Every frame but the last is full.
        for (size_t i = 0; i + 1 < frames.size(); ++i)
            EXPECT_EQ(frames[i].size(), static_cast<size_t>(c.oblksize));
        std::string bz = tree.write("out.bz2", joined(frames));
        ASSERT_EQ(run_shell("bzip2 -dc " + bz + " > " + tree.path("bz.out")), 0);
        EXPECT_EQ(test::read_file(tree.path("bz.out")), content);

        offer("mail.pkt", content);
        s.remote_extras = method_gz;
        EXPECT_STREQ(choose_compression(s, cfg), " GZ");
        std::string gz = tree.write("out.z", joined(send_all()));
        ASSERT_EQ(run_shell(std::string(python_inflate) + " " + gz + " > " + tree.path("gz.out")), 0);
        EXPECT_EQ(test::read_file(tree.path("gz.out")), content);
        // Guards against a stream that is valid but merely stored: 300000 bytes must shrink to
        // less than 150000.
        EXPECT_LT(test::read_file(gz).size(), content.size() / 2);
    }
}

// The file is read in large pieces; the stream on the wire is the library's own stream of
// the whole file, cut into full frames, whatever the sizes of the file, the pieces and
// the frames.
TEST_F(CompressTest, StreamIsTheLibrarysOwnAroundPieceAndFrameSizes)
{
    // Otherwise the smallest sizes below could be refused as not worth compressing.
    cfg.zminsize = 0;
    const size_t piece = compress_piece_size;
    // One below, at and one above 1024 and the piece size, where a loop could lose or repeat a
    // byte, plus whole multiples and an uneven large size.
    const size_t sizes[] = {0, 1, 1023, 1024, 1025, piece - 1, piece, piece + 1,
                            2 * piece, 3 * piece + 4097};
    for (size_t size : sizes) {
        const std::string content = compressible(size, static_cast<unsigned>(size));
        for (int method : {method_gz, method_bz2}) {
            for (int oblksize : {128, 4096, 32767}) {
                cfg.oblksize = oblksize;
                offer("sized.txt", content);
                s.remote_extras = method;
                ASSERT_STRNE(choose_compression(s, cfg), "");
                std::vector<std::string> frames = send_all();
                // Holds for size 0 too, because an empty file still has a stream with header and
                // trailer.
                ASSERT_FALSE(frames.empty());
                for (size_t i = 0; i + 1 < frames.size(); ++i)
                    ASSERT_EQ(frames[i].size(), static_cast<size_t>(oblksize))
                        << size << " " << method << " " << i;
                EXPECT_EQ(joined(frames), one_call_stream(method, content))
                    << size << " bytes, method " << method << ", oblksize " << oblksize;
                EXPECT_EQ(s.compress.compress_in, content.size());
                EXPECT_EQ(s.compress.held_over, 0u);
            }
        }
    }
}

// A resend from an offset in the middle of a piece: the new stream is that of the rest
// of the file, and nothing read for the first stream leaks into it.
TEST_F(CompressTest, ResendFromAnOffsetCompressesTheRestOfTheFile)
{
    const std::string content = compressible(3 * compress_piece_size + 777, 11);
    for (int method : {method_gz, method_bz2}) {
        // The start, a place inside the first piece, one inside the second, the last byte, and the
        // end, where the rest is empty but must still give a complete stream.
        for (size_t offset : {size_t(0), size_t(1000), compress_piece_size + 5, content.size() - 1,
                              content.size()}) {
            offer("again.txt", content);
            s.remote_extras = method;
            ASSERT_STRNE(choose_compression(s, cfg), "");
            std::vector<unsigned char> data(max_frame_payload);
            bool ended = false;
            // One frame must be out and the stream still running, or there would be no old state
            // for the restart to discard.
            ASSERT_GT(compressed_data_frame(s, data.data(), ended, cfg), 0);
            ASSERT_FALSE(ended);
            // The seek comes first: restart_compression is given no offset, so the new stream
            // begins wherever the file stands.
            ASSERT_EQ(fseeko(s.out.file.get(), static_cast<off_t>(offset), SEEK_SET), 0);
            ASSERT_STRNE(restart_compression(s, "", cfg), "");
            EXPECT_EQ(joined(send_all()), one_call_stream(method, content.substr(offset)))
                << method << " from " << offset;
        }
    }
}

// The file shrank after it was offered: the read falls short and the frame fails.
TEST_F(CompressTest, FileShorterThanAnnouncedFailsTheFrame)
{
    const std::string content = compressible(2 * compress_piece_size, 5);
    offer("short.txt", content);
    // Announces ten bytes more than the file has. The real content still compresses, and only the
    // read that reaches past it fails.
    s.out.size += 10;
    ASSERT_STRNE(choose_compression(s, cfg), "");
    test::log_capture log;
    std::vector<unsigned char> data(max_frame_payload);
    bool ended = false;
    int n = 0;
    // Frames before the short read succeed, so the loop runs on until the error. It would also
    // stop at a normal end, which the check after it rejects.
    for (int i = 0; i < 10000 && n >= 0 && !ended; ++i)
        n = compressed_data_frame(s, data.data(), ended, cfg);
    EXPECT_EQ(n, -1);
    EXPECT_NE(log.text().find("error reading " + s.out.path + ": expected "), std::string::npos);
}

TEST_F(CompressTest, StreamsMadeByIndependentToolsAreRestored)
{
    const std::string content = compressible(250000, 7);
    std::string plain = tree.write("plain", content);
    ASSERT_EQ(run_shell("bzip2 -1 -c " + plain + " > " + tree.path("p.bz2")), 0);
    ASSERT_EQ(run_shell(std::string(python_deflate) + " " + plain + " > " + tree.path("p.z")), 0);
    const std::string bz = test::read_file(tree.path("p.bz2"));
    const std::string gz = test::read_file(tree.path("p.z"));

    // Frames of odd sizes, one byte, and the largest.
    for (std::vector<size_t> sizes : {std::vector<size_t>{4096}, {1, 7, 1023, 1025},
                                      {size_t(max_frame_payload)}}) {
        EXPECT_EQ(receive(method_bz2, bz, sizes), content);
        EXPECT_FALSE(s.compress.decompressor) << "ended at the end of the stream";
        // Both counts remain after the decompressor is gone and begin anew for each file. If they
        // added up, the second list of sizes would show double values.
        EXPECT_EQ(s.compress.decompress_in, bz.size());
        EXPECT_EQ(s.compress.decompress_out, content.size());
        EXPECT_EQ(receive(method_gz, gz, sizes), content);
        EXPECT_FALSE(s.compress.decompressor);
    }
}

// A small input that expands to much more than one 1024-byte output piece, arriving in
// one frame: all of it is written although the frame's input is used up early.
TEST_F(CompressTest, HighlyCompressedFrameIsWrittenInFull)
{
    // Two million bytes fill 1954 output pieces but shrink to far less than one frame of 32767.
    // The decoder has taken all its input long before its output is out, so writing must not stop
    // when the input is empty.
    const std::string content(2000000, 'z');
    std::string plain = tree.write("zeros", content);
    ASSERT_EQ(run_shell("bzip2 -1 -c " + plain + " > " + tree.path("z.bz2")), 0);
    ASSERT_EQ(run_shell(std::string(python_deflate) + " " + plain + " > " + tree.path("z.z")), 0);
    EXPECT_EQ(receive(method_bz2, test::read_file(tree.path("z.bz2")), {32767}), content);
    EXPECT_EQ(receive(method_gz, test::read_file(tree.path("z.z")), {32767}), content);
}

TEST_F(CompressTest, StreamEndingInsideAFrameLeavesTheRestUnread)
{
    const std::string content = compressible(5000);
    offer("f.txt", content);
    s.remote_extras = method_gz;
    ASSERT_STREQ(choose_compression(s, cfg), " GZ");
    std::string stream = joined(send_all());
    std::string frame = stream + "trailing garbage";
    {
        test::log_capture log;
        EXPECT_EQ(receive(method_gz, frame, {frame.size()}), content);
        // Only bytes belonging to the stream are counted, not the 16 added behind it, so the ratio
        // logged below is that of the real stream.
        EXPECT_EQ(s.compress.decompress_in, stream.size());
        finish_received_compression(s);
        EXPECT_NE(log.text().find("File incoming compressed size " + std::to_string(stream.size()) +
                                  " bytes, compress ratio"),
                  std::string::npos);
        EXPECT_EQ(log.text().find("extra compressed data ignored"), std::string::npos);
    }
}

TEST_F(CompressTest, CorruptStreamFailsTheFrame)
{
    test::log_capture log;
    s.in.net_name = "bad.pkt";
    s.in.file = open_stream(tree.path("bad.dt"), "wb");
    for (int method : {method_gz, method_bz2}) {
        s.compress.recv_method = method;
        // Neither format can begin like this: a bzip2 stream starts with "BZh", and the low half
        // of zlib's first byte must be 8, while here it is 5. Both decoders fail at the header.
        const std::string junk(600, '\x55');
        EXPECT_EQ(decompress_data_frame(s, reinterpret_cast<const unsigned char*>(junk.data()),
                                        junk.size()),
                  0);
        // Drops the failed decoder, so that the next round starts one for its own method.
        s.compress.decompressor.reset();
    }
    EXPECT_NE(log.text().find("Decompress bad.pkt error "), std::string::npos);
}

TEST_F(CompressTest, ChoiceFollowsPeerSizeAndMasks)
{
    cfg.zminsize = 1024;
    // Rules are tried in order and the first match decides: the exclusion of "*.PKT" works ahead
    // of "*" but not behind it, and it matches a.pkt whatever the case. The size limit is
    // inclusive, so 1024 bytes are compressed and 1023 are not. A peer without extcmd gets no
    // compression even if it lists both methods.
    struct {
        const char* name;
        int size;
        int extras;
        bool extcmd;
        std::vector<zrule> rules;
        const char* suffix;
    } cases[] = {
        {"a.pkt", 1024, method_gz | method_bz2, true, {{"*", false}}, " BZ2"},
        {"a.pkt", 1024, method_gz, true, {{"*", false}}, " GZ"},
        {"a.pkt", 1024, method_gz | method_bz2, false, {{"*", false}}, ""},
        {"a.pkt", 1023, method_gz | method_bz2, true, {{"*", false}}, ""},
        {"a.pkt", 4096, method_none, true, {{"*", false}}, ""},
        {"a.pkt", 4096, method_bz2, true, {}, ""},
        {"a.pkt", 4096, method_bz2, true, {{"*.PKT", true}, {"*", false}}, ""},
        {"a.pkt", 4096, method_bz2, true, {{"*", false}, {"*.pkt", true}}, " BZ2"},
        {"a.zip", 4096, method_bz2, true, {{"*.pkt", false}}, ""},
    };
    for (const auto& c : cases) {
        offer(c.name, std::string(static_cast<size_t>(c.size), 'x'));
        // Nothing is sent here, so a row that chose a method leaves its compressor running. The
        // next row must not inherit it.
        s.compress = compress_state();
        s.remote_extras = c.extras;
        s.remote_extcmd = c.extcmd;
        cfg.zrules = c.rules;
        EXPECT_STREQ(choose_compression(s, cfg), c.suffix) << c.name << " " << c.size;
        EXPECT_EQ(s.compress.compressor != nullptr, *c.suffix != 0);
    }
}

TEST_F(CompressTest, LevelZeroIsTheDefaultAndBz2IgnoresIt)
{
    const std::string content = compressible(200000, 3);
    // Gives the whole stream, not its length, so equal results mean identical bytes.
    auto size_with = [&](int method, int level) {
        cfg.zlevel = level;
        offer("f", content);
        s.remote_extras = method;
        choose_compression(s, cfg);
        return joined(send_all());
    };
    // To zlib itself level 0 means no compression. Here it has to select the default, which is
    // level 6.
    EXPECT_EQ(size_with(method_gz, 0), size_with(method_gz, 6));
    EXPECT_NE(size_with(method_gz, 1), size_with(method_gz, 9));
    // The 200000 bytes exceed a 100 kB block, so a level passed on as the block size would change
    // the stream.
    EXPECT_EQ(size_with(method_bz2, 1), size_with(method_bz2, 9));
}

TEST_F(CompressTest, ResendPurgesAndNzSendsUncompressed)
{
    const std::string content = compressible(100000);
    offer("r.pkt", content);
    ASSERT_STREQ(choose_compression(s, cfg), " BZ2");
    std::vector<unsigned char> data(max_frame_payload);
    bool ended = false;
    // Gets the stream under way, so that the restart has something to purge.
    ASSERT_GT(compressed_data_frame(s, data.data(), ended, cfg), 0);
    {
        test::log_capture log;
        // NZ asks for the rest without compression. The empty suffix says that none is used, and
        // the checks below require every trace of the first stream to be gone.
        EXPECT_STREQ(restart_compression(s, " NZ", cfg), "");
        EXPECT_NE(log.text().find("Purge compress buffers"), std::string::npos);
    }
    EXPECT_EQ(s.compress.send_method, method_none);
    EXPECT_FALSE(s.compress.compressor);
    EXPECT_EQ(s.compress.held_over, 0u);
    EXPECT_EQ(s.compress.compress_in, 0u);

    test::log_capture log;
    // When sending, naming both methods is allowed and BZ2 wins, whereas the receiving side
    // refuses the pair. An unknown word is logged and skipped without affecting the others.
    EXPECT_STREQ(restart_compression(s, "GZ BZ2 XYZ", cfg), " BZ2");
    EXPECT_NE(log.text().find("Unknown option XYZ for r.pkt ignored"), std::string::npos);
    EXPECT_TRUE(s.compress.compressor);
}

TEST_F(CompressTest, ReceiveExtras)
{
    test::log_capture log;
    // The leading space is optional, as the next call shows. Each call replaces the method of the
    // one before, and empty extras switch decompression off.
    EXPECT_EQ(start_receive_compression(s, "GZ", "a"), 1);
    EXPECT_EQ(s.compress.recv_method, method_gz);
    EXPECT_EQ(start_receive_compression(s, " BZ2 FOO", "b"), 1);
    EXPECT_EQ(s.compress.recv_method, method_bz2);
    EXPECT_EQ(start_receive_compression(s, "", "c"), 1);
    EXPECT_EQ(s.compress.recv_method, method_none);
    // The two cannot be combined on one incoming file, so the result is 0 and an error is queued
    // for the remote.
    EXPECT_EQ(start_receive_compression(s, "GZ BZ2", "d.pkt"), 0);
    ASSERT_FALSE(s.message_queue.empty());
    const auto& frame = s.message_queue.back().frame;
    // Two header bytes come first, then the message type, then the text up to the end of the frame
    // with no closing zero.
    EXPECT_EQ(frame[2], M_ERR);
    EXPECT_EQ(std::string(frame.begin() + 3, frame.end()),
              "Can't handle GZ and BZ2 at the same time for d.pkt");
    std::string text = log.text();
    EXPECT_NE(text.find("gzip mode is on for a"), std::string::npos);
    EXPECT_NE(text.find("bzip2 mode is on for b"), std::string::npos);
    EXPECT_NE(text.find("Unknown option FOO for b ignored"), std::string::npos);
    EXPECT_NE(text.find("Both GZ and BZ2 extras are specified for d.pkt"), std::string::npos);
}

TEST_F(CompressTest, SessionEndReleasesRunningStreams)
{
    offer("x", compressible(50000));
    ASSERT_STREQ(choose_compression(s, cfg), " BZ2");
    // Opens the receiving side directly, so that streams in both directions are alive when the
    // session ends.
    ASSERT_EQ(decompress_init(method_gz, s.compress.decompressor), 0);
    s.compress.recv_method = method_gz;
    compress_session_end(s.compress);
    EXPECT_FALSE(s.compress.compressor);
    EXPECT_FALSE(s.compress.decompressor);
    EXPECT_EQ(s.compress.send_method, method_none);
}

TEST(CompressStreams, UnknownMethodIsRefused)
{
    test::log_capture log;
    // One pointer type holds streams of either direction. A refused method must leave it empty, so
    // nothing needs releasing after the -1.
    codec_stream_ptr state;
    EXPECT_EQ(compress_init(3, 0, state), -1);
    EXPECT_EQ(decompress_init(7, state), -1);
    EXPECT_FALSE(state);
    EXPECT_NE(log.text().find("Unknown compression method: 3; data lost"), std::string::npos);
}

}  // namespace
}  // namespace vornd
