// SPDX-License-Identifier: GPL-2.0-or-later
#include "net/ntlm.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace vornd {
namespace {

// The NTLMv1 example of MS-NLMP: user "User", domain "Domain", workstation
// "COMPUTER", password "Password", server challenge 0123456789abcdef.
const ntlm_challenge example_challenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// Turns a hash or response array into lower-case hex, so that results can be compared with
// published values as text. The overload below does the same for a slice of a message.
template <std::size_t N>
std::string hex(const std::array<unsigned char, N>& bytes)
{
    std::string out;
    // Two digits and the terminating null.
    char two[3];
    for (unsigned char b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

std::string hex(std::string_view bytes)
{
    std::string out;
    char two[3];
    for (char b : bytes) {
        // Without the cast a byte such as 0x98 could be negative as a char, print as "ffffff98"
        // and be cut to "ff" by the small buffer.
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(b));
        out += two;
    }
    return out;
}

// Reads two bytes, low one first: 03 B2 gives 0xB203. The casts keep a high byte like B2 from
// being extended with its sign.
unsigned le16(std::string_view m, std::size_t at)
{
    return static_cast<unsigned char>(m[at]) | (static_cast<unsigned char>(m[at + 1]) << 8);
}

// Two 16-bit halves, low half first: 03 B2 00 00 gives 0x0000B203.
unsigned le32(std::string_view m, std::size_t at)
{
    return le16(m, at) | (le16(m, at + 2) << 16);
}

TEST(Ntlm, OneWayFunctionsAndResponsesMatchThePublishedExample)
{
    EXPECT_EQ(hex(ntlm_nt_hash("Password")), "a46ecfd7d3e5be03630ec990b6f5164d");
    EXPECT_EQ(hex(ntlm_lm_hash("Password")), "e50ad92fe673450930a80f8c0a5b027b");
    // A 16-byte hash gives a 24-byte response, hence 48 hex digits.
    EXPECT_EQ(hex(ntlm_des_response(ntlm_nt_hash("Password"), example_challenge)),
              "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    EXPECT_EQ(hex(ntlm_des_response(ntlm_lm_hash("Password"), example_challenge)),
              "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
}

TEST(Ntlm, LmHashTakesTheUpperCasedFirstFourteenCharacters)
{
    EXPECT_EQ(ntlm_lm_hash("password"), ntlm_lm_hash("PASSWORD"));
    // The second password has 17 characters; the "opq" after the fourteenth must make no
    // difference.
    EXPECT_EQ(ntlm_lm_hash("abcdefghijklmn"), ntlm_lm_hash("ABCDEFGHIJKLMNopq"));
    // The LM hash of the empty password is the well-known constant.
    EXPECT_EQ(hex(ntlm_lm_hash("")), "aad3b435b51404eeaad3b435b51404ee");
    // The NT hash, by contrast, distinguishes upper and lower case.
    EXPECT_NE(ntlm_nt_hash("password"), ntlm_nt_hash("PASSWORD"));
}

TEST(Ntlm, AccountIsSplitFromTheRight)
{
    // Five parts for four fields: the last three are password, host and domain, and what remains
    // on the left is the user, slash included.
    ntlm_account a = parse_ntlm_account("dom/user/secret/host/DOMAIN");
    EXPECT_EQ(a.user, "dom/user");
    EXPECT_EQ(a.password, "secret");
    EXPECT_EQ(a.host, "host");
    EXPECT_EQ(a.domain, "DOMAIN");
    EXPECT_EQ(a.fields, 4);

    // With three parts the last one is the host, and the domain stays empty.
    ntlm_account b = parse_ntlm_account("user/secret/host");
    EXPECT_EQ(b.user, "user");
    EXPECT_EQ(b.password, "secret");
    EXPECT_EQ(b.host, "host");
    EXPECT_EQ(b.domain, "");
    EXPECT_EQ(b.fields, 3);
}

TEST(Ntlm, NegotiateMessageNamesUpperCasedHostThenDomain)
{
    ntlm_account a = parse_ntlm_account("User/Password/computer/Domain");
    const std::string m = ntlm_negotiate_message(a);
    // A 32-byte header, then "COMPUTER" (8) and "DOMAIN" (6), 46 bytes in all.
    ASSERT_EQ(m.size(), 32u + 8 + 6);
    // The explicit length keeps the null inside the literal; without it the string would end after
    // seven characters.
    EXPECT_EQ(m.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(le32(m, 8), 1u);
    EXPECT_EQ(le32(m, 12), 0x0000B203u);
    EXPECT_EQ(le16(m, 16), 6u);
    EXPECT_EQ(le16(m, 18), 6u);
    // The domain's descriptor comes first, but its text lies behind the host's: 32 + 8 = 40.
    EXPECT_EQ(le32(m, 20), 40u);
    EXPECT_EQ(le16(m, 24), 8u);
    EXPECT_EQ(le16(m, 26), 8u);
    EXPECT_EQ(le32(m, 28), 32u);
    EXPECT_EQ(m.substr(32), "COMPUTERDOMAIN");
}

TEST(Ntlm, AuthenticateMessageCarriesTheExampleResponses)
{
    ntlm_account a = parse_ntlm_account("User/Password/computer/Domain");
    const std::string m = ntlm_authenticate_message(a, example_challenge);
    // The three names take two bytes per character here: 2 * (6 + 4 + 8) = 36.
    const std::size_t names = 2 * (6 + 4 + 8);
    // 64 bytes of header, 36 of names and two responses of 24 make 148.
    ASSERT_EQ(m.size(), 112 + names);
    EXPECT_EQ(m.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(le32(m, 8), 3u);
    struct field { std::size_t at; unsigned length; std::size_t offset; };
    // Position of a descriptor, then the length and offset it must hold. The data order differs
    // from the descriptor order: domain at 64, user at 76, host at 84, LM response at 100, NT
    // response at 124. The last field is empty and points to the end, 148.
    const field fields[] = {
        {12, 24, 64 + names}, {20, 24, 88 + names}, {28, 12, 64},
        {36, 8, 64 + 12},     {44, 16, 64 + 20},    {52, 0, 112 + names},
    };
    for (const field& f : fields) {
        EXPECT_EQ(le16(m, f.at), f.length) << f.at;
        // The length is stored twice, as used and as allocated size, and both must agree.
        EXPECT_EQ(le16(m, f.at + 2), f.length) << f.at;
        EXPECT_EQ(le32(m, f.at + 4), f.offset) << f.at;
    }
    EXPECT_EQ(le32(m, 60), 0x00008201u);
    // Domain and host are converted to upper case, while the user name below keeps its spelling.
    EXPECT_EQ(m.substr(64, 12), std::string("D\0O\0M\0A\0I\0N\0", 12));
    EXPECT_EQ(m.substr(76, 8), std::string("U\0s\0e\0r\0", 8));
    EXPECT_EQ(m.substr(84, 16), std::string("C\0O\0M\0P\0U\0T\0E\0R\0", 16));
    EXPECT_EQ(hex(std::string_view(m).substr(64 + names, 24)), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    EXPECT_EQ(hex(std::string_view(m).substr(88 + names, 24)), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
}

// Builds a challenge message cut or zero-filled to the given size: signature and type in the first
// 12 bytes, the example challenge from offset 24. Both writes are clipped, so size 31 holds just
// seven of the eight challenge bytes.
std::string challenge_message(std::size_t size)
{
    std::string m(size, '\0');
    const std::string head("NTLMSSP\0\2\0\0\0", 12);
    m.replace(0, std::min(size, head.size()), head.substr(0, std::min(size, head.size())));
    for (std::size_t i = 0; i < 8 && 24 + i < size; ++i) m[24 + i] = static_cast<char>(example_challenge[i]);
    return m;
}

TEST(Ntlm, ServerChallengeNeedsAWholeChallengeMessage)
{
    challenge_fault fault;
    std::optional<ntlm_challenge> got = ntlm_server_challenge(challenge_message(32), fault);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, example_challenge);
    EXPECT_TRUE(ntlm_server_challenge(challenge_message(300), fault));

    // The challenge ends at 24 + 8 = 32, so 31 is the longest size that must still be refused.
    for (std::size_t size : {0u, 7u, 24u, 31u}) {
        EXPECT_FALSE(ntlm_server_challenge(challenge_message(size), fault)) << size;
        EXPECT_EQ(fault, challenge_fault::too_short) << size;
    }
    std::string wrong_type = challenge_message(48);
    // Byte 8 is the low byte of the message type; 3 is the type of an authenticate message.
    wrong_type[8] = 3;
    EXPECT_FALSE(ntlm_server_challenge(wrong_type, fault));
    EXPECT_EQ(fault, challenge_fault::not_a_challenge);
    // A wrong signature is reported with the same fault as a wrong type.
    EXPECT_FALSE(ntlm_server_challenge(std::string(48, 'x'), fault));
    EXPECT_EQ(fault, challenge_fault::not_a_challenge);
}

}  // namespace
}  // namespace vornd
