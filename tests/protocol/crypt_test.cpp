// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/crypt.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "config/config_set.h"
#include "support/loopback.h"
#include "protocol/frames.h"
#include "protocol/session.h"
#include "support/temp_tree.h"

namespace vornd {
namespace {

using bytes = std::vector<unsigned char>;

bytes to_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

uint16_t le16(const std::string& b, size_t at)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                                 static_cast<unsigned char>(b[at + 1]) << 8);
}

uint32_t le32(const std::string& b, size_t at)
{
    return le16(b, at) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}

// Runs the archiver with the arguments as given (bytes above 127 pass unchanged).
int run_zip(const std::vector<std::string>& args, const std::string& dir)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Stores `content` in a ZIP archive enciphered with `password` by the independent
// archiver and gives the enciphered bytes of the entry: the 12-byte encryption header
// followed by the stored file.
std::string zip_enciphered(const std::string& content, const std::string& password)
{
    test::temp_tree tree;
    tree.write("plain.bin", content);
    int rc = run_zip({"zip", "-q", "-X", "-0", "-P", password, "out.zip", "plain.bin"}, tree.root());
    EXPECT_EQ(rc, 0) << "zip failed";
    std::string archive = test::read_file(tree.path("out.zip"));
    EXPECT_GE(archive.size(), 30u);
    if (archive.size() < 30) return {};
    EXPECT_EQ(le32(archive, 0), 0x04034b50u);    // local file header
    EXPECT_EQ(le16(archive, 6) & 1, 1);          // enciphered
    EXPECT_EQ(le16(archive, 8), 0);              // stored
    size_t data = 30 + le16(archive, 26) + le16(archive, 28);
    size_t length = le32(archive, 18);           // compressed size: header and data
    EXPECT_EQ(length, content.size() + 12);
    EXPECT_LE(data + length, archive.size());
    return archive.substr(data, length);
}

TEST(CryptCipher, DeciphersWhatTheIndependentArchiverEnciphered)
{
    std::string content;
    for (int i = 0; i < 70000; ++i) content += static_cast<char>((i * 7 + i / 251) & 0xFF);
    struct {
        std::string password;
    } cases[] = {{"secret"}, {"x"}, {"pass word 40 characters long, the limit!"},
                 {std::string("p\xe4ss\xff\x80", 6)}};  // bytes above 127 enter unsigned
    for (const auto& c : cases) {
        std::string enciphered = zip_enciphered(content, c.password);
        ASSERT_EQ(enciphered.size(), content.size() + 12);
        crypt_keys keys;
        crypt_key(keys, c.password);
        bytes data = to_bytes(enciphered);
        crypt_decipher(keys, data.data(), data.size());
        EXPECT_EQ(std::string(data.begin() + 12, data.end()), content) << c.password;
    }
}

TEST(CryptCipher, EncipheringThenDecipheringInPiecesGivesThePlainText)
{
    bytes plain;
    for (int i = 0; i < 5000; ++i) plain.push_back(static_cast<unsigned char>(i * 31));
    crypt_keys out, in;
    crypt_key(out, "pw");
    crypt_key(in, "pw");
    bytes wire = plain;
    crypt_encipher(out, wire.data(), wire.size());
    EXPECT_NE(wire, plain);
    // The receiver sees the stream in arbitrary chunks: 2-byte headers, odd blocks.
    bytes got = wire;
    size_t at = 0, step = 1;
    while (at < got.size()) {
        size_t n = std::min(step, got.size() - at);
        crypt_decipher(in, got.data() + at, n);
        at += n;
        step = step * 3 % 997 + 1;
    }
    EXPECT_EQ(got, plain);
}

// The cipher as its formula reads, one byte after another: the stream byte from key2,
// then the key update by the plain byte.
void decipher_by_formula(crypt_keys& keys, unsigned char* data, size_t len)
{
    const z_crc_t* table = get_crc_table();
    auto crc_step = [table](uint32_t value, uint32_t byte) {
        return (value >> 8) ^ static_cast<uint32_t>(table[(value ^ byte) & 0xFF]);
    };
    for (size_t i = 0; i < len; ++i) {
        const uint32_t t = (keys.key2 & 0xFFFF) | 2;
        const unsigned char plain = static_cast<unsigned char>(data[i] ^ ((t * (t ^ 1)) >> 8));
        data[i] = plain;
        keys.key0 = crc_step(keys.key0, plain);
        keys.key1 = (keys.key1 + (keys.key0 & 0xFF)) * 134775813u + 1u;
        keys.key2 = crc_step(keys.key2, keys.key1 >> 24);
    }
}

// Random streams from random key states, deciphered in random pieces (single bytes,
// a header's two, whole frames): every byte and the key state after each piece are
// those of the formula.
TEST(CryptCipher, DeciphersRandomStreamsInRandomPiecesAsTheFormula)
{
    std::mt19937 rng(2026);
    for (int round = 0; round < 40; ++round) {
        crypt_keys fast{static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()),
                        static_cast<uint32_t>(rng())};
        if (round == 0) crypt_key(fast, "secret");
        crypt_keys formula = fast;
        bytes stream(std::uniform_int_distribution<size_t>(1, 200000)(rng));
        for (unsigned char& b : stream) b = static_cast<unsigned char>(rng());
        if (round == 1) std::fill(stream.begin(), stream.end(), 0);
        bytes by_formula = stream;
        size_t at = 0;
        while (at < stream.size()) {
            const size_t pick = rng() % 4;
            const size_t most = pick == 0 ? 1 : pick == 1 ? 2 : pick == 2 ? 64 : 32767 + 2;
            const size_t n = std::min(stream.size() - at,
                                      std::uniform_int_distribution<size_t>(1, most)(rng));
            crypt_decipher(fast, stream.data() + at, n);
            decipher_by_formula(formula, by_formula.data() + at, n);
            ASSERT_EQ(fast.key0, formula.key0) << "round " << round << " at " << at;
            ASSERT_EQ(fast.key1, formula.key1) << "round " << round << " at " << at;
            ASSERT_EQ(fast.key2, formula.key2) << "round " << round << " at " << at;
            at += n;
        }
        ASSERT_EQ(stream, by_formula) << "round " << round;
        crypt_decipher(fast, stream.data(), 0);  // an empty piece moves nothing
        EXPECT_EQ(fast.key2, formula.key2);
    }
}

TEST(CryptCipher, SessionKeysPairTheDirectionsAndKeepThemApart)
{
    crypt_keys caller_out, caller_in, answerer_out, answerer_in;
    crypt_key_session(caller_out, caller_in, "secret", true);
    crypt_key_session(answerer_out, answerer_in, "secret", false);

    crypt_keys from_p, from_dash_p;
    crypt_key(from_p, "secret");
    crypt_key(from_dash_p, "-secret");
    auto same = [](const crypt_keys& a, const crypt_keys& b) {
        return a.key0 == b.key0 && a.key1 == b.key1 && a.key2 == b.key2;
    };
    EXPECT_TRUE(same(caller_out, from_p));
    EXPECT_TRUE(same(caller_in, from_dash_p));
    EXPECT_TRUE(same(answerer_out, from_dash_p));
    EXPECT_TRUE(same(answerer_in, from_p));

    // The same plain bytes leave differently in the two directions.
    const std::string text = "\x80\x05\x00SYS x";
    bytes up = to_bytes(text), down = to_bytes(text);
    crypt_encipher(caller_out, up.data(), up.size());
    crypt_encipher(answerer_out, down.data(), down.size());
    EXPECT_NE(up, down);
    // And each side reads what the other sent.
    crypt_decipher(answerer_in, up.data(), up.size());
    crypt_decipher(caller_in, down.data(), down.size());
    EXPECT_EQ(up, to_bytes(text));
    EXPECT_EQ(down, to_bytes(text));
}

// Two sessions over a socket pair with the cipher on: frames queued on one side are
// enciphered on the wire and come out whole on the other.
TEST(CryptFrames, MessagesAndDataCrossEnciphered)
{
    test::socket_pair pair;
    ASSERT_TRUE(test::make_local_pair(pair));
    config_set cfg;
    session_state caller, answerer;
    session_init(caller, pair.a, nullptr, cfg);
    session_init(answerer, pair.b, nullptr, cfg);
    caller.crypt_mode = answerer.crypt_mode = crypt_on;
    crypt_key_session(caller.out_keys, caller.in_keys, "pw", true);
    crypt_key_session(answerer.out_keys, answerer.in_keys, "pw", false);

    queue_message(caller, M_NUL, "SYS enciphered", "");
    caller.empty_frame_due = true;  // an empty data frame after the message
    for (int i = 0; i < 10 && (!caller.message_queue.empty() || caller.out_count ||
                               caller.empty_frame_due); ++i)
        ASSERT_NE(send_step(caller, cfg), 0);

    // Peek at the raw bytes: nothing of the text is visible.
    unsigned char raw[64];
    ssize_t n = ::recv(pair.b, raw, sizeof raw, MSG_PEEK);
    ASSERT_EQ(n, 2 + 15 + 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), static_cast<size_t>(n)).find("SYS"),
              std::string::npos);

    for (int i = 0; i < 10 && answerer.remote_sysname.empty(); ++i)
        ASSERT_NE(receive_step(answerer, cfg), 0);
    EXPECT_EQ(answerer.remote_sysname, "enciphered");
    // The empty data frame header deciphers to two zero bytes: the next frame is read.
    for (int i = 0; i < 4; ++i) ASSERT_NE(receive_step(answerer, cfg), 0);
    EXPECT_EQ(answerer.expected_length, -1);
    EXPECT_EQ(answerer.bytes_read, 0);
    session_deinit(caller, cfg);
    session_deinit(answerer, cfg);
}

}  // namespace
}  // namespace vornd
