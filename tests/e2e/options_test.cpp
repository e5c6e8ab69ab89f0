// SPDX-License-Identifier: GPL-2.0-or-later
// Session options between real daemons: traffic encryption after a CRAM-MD5 login and
// with -nomd, compressed transfers both ways, a GZ peer and a resend without
// compression, and rate limits that stretch a transfer to at least its demanded time.
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <random>
#include <sstream>

#include "support/daemon_fixture.h"
#include "support/random_bytes.h"
#include "support/two_nodes.h"

namespace vornd::e2e {
namespace {

// Text-like bytes that compress well but not to nothing.
std::string compressible(size_t size, unsigned seed)
{
    // A fixed seed gives the same text on every run, so a failure can be repeated with the same
    // bytes.
    std::mt19937 rng(seed);
    static const char* const words[] = {"AREA ", "netmail ", "Origin ", "SEEN-BY: ",
                                        "5020/1 ", "PATH: ", "\r", "tearline "};
    std::string text;
    while (text.size() < size) {
        text += words[rng() % 8];
        if (rng() % 8 == 0) text += std::to_string(rng() % 100000);
    }
    // The loop stops at or a little past the size, in the middle of no word; the cut makes the
    // length exact, which the test looking for "Compressed 400000 bytes to" relies on.
    text.resize(size);
    return text;
}

using test::random_bytes;

// The outbound flow file name of a 2:5020/N address in its node's default zone.
std::string flow_name(int node_number)
{
    // The net 5020 is 139c in hex, and the node follows as four hex digits: node 2 gives
    // out/139c0002.flo, node 16 gives out/139c0010.flo.
    char name[32];
    std::snprintf(name, sizeof name, "out/139c%04x.flo", node_number);
    return name;
}

// The polling tests share one order: node entries and extra settings go in first, then the queued
// files, then poll_b() runs the session. The answerer's log is read only after the wait for its
// "done" line, and the received files are compared with the strings they were made from.
class Options : public two_nodes_test {
protected:

    // Puts files named `names` with `contents` into `from`'s outbound for node N.
    static void queue_files(node& from, int to_node, const std::vector<std::string>& names,
                            const std::vector<std::string>& contents)
    {
        // Names and contents pair up by index, so `contents` needs at least as many entries as
        // `names`. The flow file is written last, when each file it lists is already in place.
        std::string lines;
        for (size_t i = 0; i < names.size(); ++i) {
            std::string path = from.path("files/" + names[i]);
            spit(path, contents[i]);
            lines += path + "\n";
        }
        spit(from.path(flow_name(to_node)), lines);
    }

    void expect_arrived(const node& n, const std::string& dir, const std::string& name,
                        const std::string& content)
    {
        std::string got = slurp(n.path(dir + "/" + name));
        // The sizes are compared first, as they make a short and telling message. The contents go
        // through EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data on a
        // mismatch.
        EXPECT_EQ(got.size(), content.size()) << name;
        EXPECT_TRUE(got == content) << name << " differs";
    }
};

// Files go both ways in one session, so each side has to encipher what it sends and decipher what
// it gets at the same time. A fault in either direction shows as a file that differs.
TEST_F(Options, CramMd5SessionRunsEncipheredBothWays)
{
    a.know(b, "secret");
    b.know(a, "secret");
    // Large enough for both sides to read ahead in a thread of their own.
    const std::string up = random_bytes(3000000, 1), down = random_bytes(2500001, 2);
    queue_files(a, 2, {"up.bin"}, {up});
    queue_files(b, 1, {"down.bin"}, {down});
    exit_result r = poll_b();
    EXPECT_EQ(r.status, 0) << a.log();
    EXPECT_TRUE(a.log_has("Remote requests CRYPT mode")) << a.log();
    EXPECT_TRUE(a.log_has("session in CRYPT mode")) << a.log();
    // The caller's exit does not mean that the answerer has logged the end of its side, so the
    // checks of b's log and inbound wait for this line.
    ASSERT_TRUE(b.wait_log("done (from " + a.address() + ", OK", 60s)) << b.log();
    EXPECT_TRUE(b.log_has("session in CRYPT mode")) << b.log();
    EXPECT_TRUE(a.log_has("pwd protected session (MD5)"));
    expect_arrived(b, "in", "up.bin", up);
    expect_arrived(a, "in", "down.bin", down);
    EXPECT_TRUE(a.log_has("reading ahead in a thread of its own"));
    EXPECT_TRUE(b.log_has("reading ahead in a thread of its own"));
    // One file sent and one received in the same session.
    EXPECT_TRUE(a.log_has("S/R: 1/1")) << a.log();
    // The shared password must not turn up in the answerer's log.
    EXPECT_FALSE(b.log_has("secret"));
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
}

// With -nomd in both entries the login is in plain text, yet the session is still enciphered. The
// next test drops the flag from one side and expects a clear session.
TEST_F(Options, NomdOnBothSidesRunsEncipheredWithThePlainPassword)
{
    a.know(b, "plainpw", "-nomd");
    b.know(a, "plainpw", "-nomd");
    const std::string up = random_bytes(70000, 3);
    queue_files(a, 2, {"nomd.bin"}, {up});
    exit_result r = poll_b();
    EXPECT_EQ(r.status, 0) << a.log();
    EXPECT_TRUE(a.log_has("pwd protected session (plain text)")) << a.log();
    EXPECT_TRUE(a.log_has("session in CRYPT mode")) << a.log();
    ASSERT_TRUE(b.wait_log("done (from " + a.address() + ", OK", 60s)) << b.log();
    EXPECT_TRUE(b.log_has("session in CRYPT mode")) << b.log();
    expect_arrived(b, "in", "nomd.bin", up);
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
}

// Only the caller's entry has -nomd here. The answerer logs its refusal, and both logs are checked
// because the two sides must agree: if one enciphered alone, the other could not read its frames.
// No files are queued, as the login alone decides this.
TEST_F(Options, PlainPasswordWithoutNomdOnTheAnswererStaysClear)
{
    a.know(b, "plainpw", "-nomd");
    b.know(a, "plainpw");
    exit_result r = poll_b();
    EXPECT_EQ(r.status, 0) << a.log();
    ASSERT_TRUE(b.wait_log("done (from " + a.address() + ", OK", 60s)) << b.log();
    EXPECT_TRUE(b.log_has("Crypt allowed only with MD5 authorization")) << b.log();
    EXPECT_FALSE(a.log_has("session in CRYPT mode")) << a.log();
    EXPECT_FALSE(b.log_has("session in CRYPT mode"));
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
}

TEST_F(Options, DashRKeepsTheSessionClear)
{
    a.know(b, "secret");
    b.know(a, "secret");
    exit_result r = poll_b({"-r"});
    EXPECT_EQ(r.status, 0) << a.log();
    // The MD5 login is checked too: it is the kind that led to CRYPT mode in the first test, so
    // the clear session must come from -r and not from a plain-text login.
    EXPECT_TRUE(a.log_has("pwd protected session (MD5)")) << a.log();
    EXPECT_FALSE(a.log_has("session in CRYPT mode")) << a.log();
    ASSERT_TRUE(b.wait_log("done (from " + a.address() + ", OK", 60s)) << b.log();
    EXPECT_FALSE(b.log_has("session in CRYPT mode")) << b.log();
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
}

TEST_F(Options, Bz2TransfersBothWaysInCryptMode)
{
    a.know(b, "secret");
    b.know(a, "secret");
    a.add_extra("zallow *\n");
    b.add_extra("zallow *\n");
    const std::string up = compressible(400000, 4), down = compressible(250000, 5);
    const std::string small(500, 's');  // below zminsize: goes as it is
    queue_files(a, 2, {"up.txt", "small.txt"}, {up, small});
    queue_files(b, 1, {"down.txt"}, {down});
    exit_result r = poll_b();
    EXPECT_EQ(r.status, 0) << a.log();
    ASSERT_TRUE(b.wait_log("done (from " + a.address() + ", OK", 60s)) << b.log();
    EXPECT_TRUE(a.log_has("session in CRYPT mode"));
    EXPECT_TRUE(a.log_has("bzip2 mode is on for up.txt")) << a.log();
    EXPECT_TRUE(a.log_has("Compressed 400000 bytes to ")) << a.log();
    // The compressed size stands between this text and the one above and is not known beforehand,
    // so the message is looked for in two pieces.
    EXPECT_TRUE(a.log_has(" for up.txt, ratio ")) << a.log();
    // The name of the mode is left out of the search, so that bzip2 and gzip would both be caught.
    EXPECT_FALSE(a.log_has("mode is on for small.txt"));
    EXPECT_TRUE(b.log_has("File up.txt compressed size ")) << b.log();
    EXPECT_TRUE(a.log_has("File down.txt compressed size ")) << a.log();
    expect_arrived(b, "in", "up.txt", up);
    expect_arrived(b, "in", "small.txt", small);
    expect_arrived(a, "in", "down.txt", down);
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
}

// A raw peer that announces GZ only: the daemon sends GZ, and resends from an offset
// uncompressed when asked with "NZ".
TEST_F(Options, GzToAGzPeerAndAnNzResend)
{
    b.add_extra("zallow *\n");
    b.know(a);
    const std::string first = compressible(300000, 6), second = compressible(120000, 7);
    queue_files(b, 1, {"first.txt", "second.txt"}, {first, second});
    ASSERT_TRUE(b.start_listening({"-s"}));

    raw_peer peer;
    ASSERT_TRUE(peer.connect(b.port()));
    ASSERT_TRUE(peer.send_message(M_NUL, "SYS gz peer"));
    ASSERT_TRUE(peer.send_message(M_ADR, "2:5020/1@fidonet"));
    // BZ2 is not announced, so GZ is the compression that the offers below must carry.
    ASSERT_TRUE(peer.send_message(M_NUL, "OPT NDA EXTCMD GZ"));
    ASSERT_TRUE(peer.send_message(M_PWD, "-"));

    // `current` names the file whose data is expected and is empty when there is none; `stream`
    // gathers the compressed bytes of that file alone, and `received` holds plain contents by
    // name.
    std::map<std::string, std::string> received;
    std::string current, current_time, stream;
    size_t offset = 0;
    bool gz = false, asked_nz = false, eob = false;
    // M_GOT repeats the name, size and time of the offer. The size is that of the plain file, so
    // first.txt is confirmed with 300000 however few bytes crossed the wire.
    auto confirm = [&](size_t size) {
        EXPECT_TRUE(peer.send_message(M_GOT, current + " " + std::to_string(size) + " " + current_time));
        current.clear();
        gz = false;
    };
    frame f;
    // The loop also ends when no frame can be read; `eob` is then still false and fails the check
    // after it.
    while (!eob && peer.read_frame(f, 20s)) {
        if (!f.command) {
            if (current.empty()) continue;  // data of an offer this peer turned down
            if (gz) {
                stream += f.data;
                // Inflate what came so far; done once the stream is complete.
                std::string out(first.size() + second.size(), '\0');
                // uncompress() takes the room in the buffer through `len` and gives back the size
                // written, so it has to be set anew before each try.
                uLongf len = out.size();
                // An incomplete stream gives an error and not Z_OK, so each frame starts a fresh
                // attempt over all the bytes gathered so far.
                if (::uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                                 reinterpret_cast<const Bytef*>(stream.data()), stream.size()) == Z_OK) {
                    received[current] = out.substr(0, len);
                    confirm(len);
                }
            } else {
                received[current] += f.data;
                // The count includes the 1000 bytes put there in advance, so the file is complete
                // after 119000 more.
                if (received[current].size() == second.size()) confirm(second.size());
            }
            continue;
        }
        if (f.type == M_EOB) {
            eob = true;
        } else if (f.type == M_FILE) {
            std::istringstream words(f.data);
            std::string name, size, time, off, extra;
            // Words absent from the offer leave their strings empty, which is how an offer without
            // a compression suffix is recognised.
            words >> name >> size >> time >> off >> extra;
            current = name;
            current_time = time;
            stream.clear();
            // second.txt is offered twice: first with GZ, which is answered with M_GET, then again
            // from the offset asked for. `asked_nz` tells the two apart.
            if (name == "second.txt" && !asked_nz) {
                // Pretend 1000 bytes are here already and ask for the rest uncompressed.
                EXPECT_EQ(extra, "GZ") << f.data;
                asked_nz = true;
                received[name] = second.substr(0, 1000);
                ASSERT_TRUE(peer.send_message(M_GET, name + " " + size + " " + time + " 1000 NZ"));
                current.clear();
            } else if (name == "second.txt") {
                EXPECT_EQ(off, "1000");
                EXPECT_EQ(extra, "") << "resent without a suffix: " << f.data;
                offset = 1000;
            } else {
                EXPECT_EQ(extra, "GZ") << f.data;
                gz = true;
            }
        }
    }
    EXPECT_TRUE(eob) << b.log();
    // Still 0 if the second offer of second.txt never came.
    EXPECT_EQ(offset, 1000u);
    EXPECT_TRUE(received["first.txt"] == first) << "GZ file differs";
    EXPECT_TRUE(received["second.txt"] == second) << "resent file differs";
    peer.send_message(M_EOB, "");
    ASSERT_TRUE(b.wait_log("done (from ")) << b.log();
    EXPECT_TRUE(b.log_has("gzip mode is on for first.txt")) << b.log();
    EXPECT_TRUE(b.log_has("sending second.txt from 1000")) << b.log();
    EXPECT_TRUE(b.log_has(" for first.txt, ratio ")) << b.log();
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
}

// The least time `size` bytes may take at `rate` bytes per second: the limiter lets the
// first second's worth and one block go before it measures.
double demanded_seconds(size_t size, long rate)
{
    // For 200000 bytes at 40960 a second this is (200000 - 40960 - 4096) / 40960, about 3.8
    // seconds. The subtraction is unsigned, so `size` must be larger than `rate` + 4096.
    return static_cast<double>(size - static_cast<size_t>(rate) - 4096) / static_cast<double>(rate);
}

TEST_F(Options, NodeBandwidthHoldsTheSend)
{
    const long rate = 40 * 1024;
    a.know(b, "-", "-bw 40k");
    const std::string data = random_bytes(200000, 8);
    queue_files(a, 2, {"bw.bin"}, {data});
    auto start = steady::now();
    exit_result r = poll_b();
    // The time covers the whole poll, not just the transfer. A slow machine can only lengthen it,
    // so the lower bound does not fail by chance; no upper bound is checked.
    double took = std::chrono::duration<double>(steady::now() - start).count();
    EXPECT_EQ(r.status, 0) << a.log();
    EXPECT_TRUE(a.log_has("rate limit for bw.bin is 40960 cps")) << a.log();
    EXPECT_GE(took, demanded_seconds(data.size(), rate));
    ASSERT_TRUE(b.wait_log("done (from " + a.address() + ", OK", 60s)) << b.log();
    // These nodes share no password, so the file lands in in-insecure and not in `in` as after a
    // protected login.
    expect_arrived(b, "in-insecure", "bw.bin", data);
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
}

TEST_F(Options, LimitRateHoldsTheReceive)
{
    const long rate = 32 * 1024;
    b.know(a);
    // The limit is set on the receiver alone and by mask: lr.bin matches it, while free.dat does
    // not and must be logged as unlimited.
    b.add_extra("limit-rate 32k *.bin\n");
    a.know(b);
    const std::string data = random_bytes(160000, 9), other = random_bytes(50000, 10);
    queue_files(a, 2, {"lr.bin", "free.dat"}, {data, other});
    auto start = steady::now();
    exit_result r = poll_b();
    double took = std::chrono::duration<double>(steady::now() - start).count();
    EXPECT_EQ(r.status, 0) << a.log();
    ASSERT_TRUE(b.wait_log("done (from " + a.address() + ", OK", 60s)) << b.log();
    EXPECT_TRUE(b.log_has("lr.bin matches rate limit mask *.bin")) << b.log();
    EXPECT_TRUE(b.log_has("rate limit for lr.bin is 32768 cps")) << b.log();
    EXPECT_TRUE(b.log_has("rate for free.dat is unlimited")) << b.log();
    // Only lr.bin counts towards the least time; free.dat can add to the time taken but not
    // shorten it.
    EXPECT_GE(took, demanded_seconds(data.size(), rate));
    expect_arrived(b, "in-insecure", "lr.bin", data);
    expect_arrived(b, "in-insecure", "free.dat", other);
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
}

}  // namespace
}  // namespace vornd::e2e
