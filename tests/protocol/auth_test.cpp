// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/auth.h"

#include <gtest/gtest.h>

#include "protocol/handshake.h"
#include "protocol/handshake_fixture.h"

namespace vornd {
namespace {

using test::contains;
using test::queued;

// Checks the password step of a login from both ends, starting with the digest helpers alone. The
// table then takes the answering side through one full exchange per row: node lines, start,
// banner, M_ADR, M_PWD, in that order, because the challenge must exist before a digest can be
// made and the address selects the password that applies. The remaining tests cover repeated or
// misplaced passwords and the calling side, whose M_PWD is expected as soon as M_ADR is handled.
// All of them work on the fixture's session s, and take() empties the message queue between steps
// so that a check sees only the latest replies.
std::string hex_of(const md5_bytes& d) { return hex_text(d.data(), d.size()); }

// Key and data are std::string because their lengths are taken from size(). The digest is
// lower-case hex, since it is compared as text with what hex_of gives.
struct hmac_vector {
    std::string key;
    std::string data;
    std::string digest;
};

// RFC 2104 (and RFC 2202 for the keys longer than a block).
TEST(HmacMd5, PublishedVectors)
{
    // The keys are 16, 4, 16 and 80 bytes long. MD5 works on 64-byte blocks, so the first three
    // are padded with zeros to a block, while the 80-byte key must first be hashed down to 16
    // bytes.
    const hmac_vector vectors[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    };
    for (const hmac_vector& v : vectors)
        EXPECT_EQ(hex_of(hmac_md5(v.key.data(), v.key.size(), v.data.data(), v.data.size())), v.digest);
}

TEST(CramMd5, ResponseOfThePublishedExchange)
{
    // RFC 2195: the digest of the sample challenge under "tanstaaftanstaaf".
    std::string c = "<1896.697170952@postoffice.reston.mci.net>";
    // Here the challenge is the whole text, angle brackets included, taken as raw bytes. In a
    // session the bytes come from decoded hex digits instead.
    std::vector<unsigned char> challenge(c.begin(), c.end());
    // An optional without a value is unequal to any text, so a missing response fails here instead
    // of being dereferenced. The expected text is the 9-character prefix followed by 32 lower-case
    // digits.
    EXPECT_EQ(cram_response("tanstaaftanstaaf", challenge),
              "CRAM-MD5-b913a602c7eda7a495b4e6e7334d3890");
    // An empty challenge gives no response at all, not a digest of an empty message. Callers have
    // to test for that before they dereference the result.
    EXPECT_FALSE(cram_response("tanstaaftanstaaf", {}).has_value());
}

TEST(CramMd5, ChallengeWords)
{
    struct row {
        std::string word;
        size_t bytes;
    };
    // Two digits make a byte, rounded down: 33 digits give 16 bytes, and 200 are cut to 128, which
    // give 64. In "0a1Bz9" reading ends at the z after four digits, so the 9 is lost and two bytes
    // remain. Text with a wrong or incomplete prefix, or with no digit right after it, decodes to
    // nothing.
    const row rows[] = {
        {"CRAM-MD5-" + std::string(32, 'a'), 16},
        {"CRAM-MD5-" + std::string(33, '1'), 16},   // a trailing odd digit is dropped
        {"CRAM-MD5-" + std::string(200, 'F'), 64},  // at most 128 digits are read
        {"CRAM-MD5-0a1Bz9", 2},                     // stops at the first other character
        {"CRAM-SHA1-00112233", 0},                  // another digest gives none
        {"CRAM-MD5-", 0},
        {"CRAM-MD5", 0},
        {"CRAM-MD5-zz", 0},
    };
    for (const row& r : rows) EXPECT_EQ(parse_challenge(r.word).size(), r.bytes) << r.word;
    // The sizes above would also hold with swapped digits. This fixes the values: the first digit
    // of a pair is the high half, and both letter cases count, so "1B" is 0x1b.
    EXPECT_EQ(parse_challenge("CRAM-MD5-0a1B"), (std::vector<unsigned char>{0x0a, 0x1b}));
}

TEST(CramMd5, ChallengeAndResponseTextsRoundTrip)
{
    session_state s;
    std::vector<unsigned char> sent = make_challenge(s);
    ASSERT_EQ(sent.size(), challenge_size);
    // Two calls on one session must differ. With a fixed challenge the same password would produce
    // the same response every time.
    EXPECT_NE(make_challenge(s), sent);
    std::string word = "CRAM-MD5-" + hex_text(sent.data(), sent.size());
    // Both ends have to digest identical bytes, so what hex_text writes must come back unchanged
    // from parse_challenge.
    std::vector<unsigned char> received = parse_challenge(word);
    EXPECT_EQ(received, sent);
    std::optional<std::string> response = cram_response("pass word", received);
    ASSERT_TRUE(response);
    // Nine characters of prefix and two digits for each of the 16 digest bytes, 41 in all.
    EXPECT_EQ(response->size(), 9u + 32u);
    EXPECT_EQ(*response, *cram_response("pass word", sent));
    // Only the case of the last letter differs, so the password must enter the digest exactly as
    // written.
    EXPECT_NE(*response, *cram_response("pass worD", sent));
}

// --- the answering side's verdict on M_PWD, one row per case

// A wrong digest differs from the right one in its first, a middle or its last digit:
// a compare that looks at only some of the digits lets one of them in.
enum class pwd_kind {
    // plain sends the row's text as it stands, the others a digest over the session's challenge.
    // wrong_cram and empty_key_cram bring their own key, which is why their rows leave the plain
    // column empty.
    plain, good_cram, good_cram_upper, wrong_cram, empty_key_cram,
    cram_first_digit_changed, cram_middle_digit_changed, cram_last_digit_changed
};

// `digit` (a hex digit) replaced by another hex digit, whatever the case.
char other_hex_digit(char digit) { return digit == '0' ? '1' : '0'; }

// Rows are filled by position, so a field added here needs its value at the same place in every
// row of the table.
struct verdict_row {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores only.
    const char* name;
    const char* nodes;     // node lines
    const char* adr;       // the caller's M_ADR
    bool no_md5;           // this side started with -m
    pwd_kind kind;
    // For good_cram, good_cram_upper and the changed-digit kinds this is the key of the digest and
    // is not sent itself.
    const char* plain;     // the plain text sent
    int result;            // the handler's result
    int auth;              // auth_state afterwards
    queued last;           // the last message queued
    const char* logged;    // a log fragment expected, or null
    const char* unlogged;  // a log fragment not expected, or null
};

// GoogleTest finds this through the argument's namespace, so it must stay beside verdict_row.
// Without it a failing row would be printed as raw bytes, mostly pointers.
void PrintTo(const verdict_row& r, std::ostream* os) { *os << r.name; }

// GoogleTest builds a new fixture for each row, so no row sees the challenge, auth_state or queue
// left by another.
class PasswordVerdict : public test::login_test,
                        public testing::WithParamInterface<verdict_row> {};

TEST_P(PasswordVerdict, Row)
{
    const verdict_row& r = GetParam();
    load(r.nodes);
    // Has to come before the session starts and the banner goes out, because by then it must be
    // settled whether there is a challenge.
    if (r.no_md5) no_cram_md5();
    start();
    send_banner(s, *cfg);
    // Drops the banner's messages. The same is done after M_ADR, so that `sent` below holds only
    // the replies to M_PWD.
    take();
    EXPECT_EQ(s.challenge.empty(), r.no_md5);
    ASSERT_EQ(feed(M_ADR, r.adr), 1);
    take();

    std::string text = r.plain;
    std::vector<unsigned char> challenge = s.challenge;
    // Without this, cram_response would give no value under -m and the dereferences below would be
    // undefined. The row cram_without_challenge depends on it.
    if (challenge.empty()) challenge = {1, 2, 3, 4};  // a caller that invents one
    switch (r.kind) {
    case pwd_kind::plain: break;
    case pwd_kind::good_cram: text = *cram_response(r.plain, challenge); break;
    case pwd_kind::good_cram_upper:
        text = *cram_response(r.plain, challenge);
        // Starts behind the nine characters of the prefix, so that a digit such as b becomes B.
        // The row using this kind expects success: the case of the digits must not matter.
        for (size_t i = 9; i < text.size(); ++i) text[i] = static_cast<char>(std::toupper(text[i]));
        break;
    case pwd_kind::wrong_cram: text = *cram_response("guess", challenge); break;
    // Used where two addresses have different passwords. The lack of one common password must not
    // be taken for an empty one, which this digest would match.
    case pwd_kind::empty_key_cram: text = *cram_response("", challenge); break;
    case pwd_kind::cram_first_digit_changed:
    case pwd_kind::cram_middle_digit_changed:
    case pwd_kind::cram_last_digit_changed: {
        text = *cram_response(r.plain, challenge);
        const size_t digits = text.size() - 9;
        // With 41 characters there are 32 digits, so the changed positions are 9, 9 + 16 = 25 and
        // 40.
        const size_t at = r.kind == pwd_kind::cram_first_digit_changed  ? 9
                          : r.kind == pwd_kind::cram_middle_digit_changed ? 9 + digits / 2
                                                                         : text.size() - 1;
        // The replacement is again a hex digit, so the text stays well formed and only the
        // comparison of digests can refuse it.
        text[at] = other_hex_digit(text[at]);
        break;
    }
    }

    // Opened only now, so that lines logged for the banner or the address cannot satisfy or spoil
    // the checks on the log.
    test::log_capture log;
    EXPECT_EQ(feed(M_PWD, text), r.result);
    std::vector<queued> sent = take();
    std::string logged = log.text();
    EXPECT_EQ(s.auth_state, r.auth);
    // Must stop the test here, as back() on an empty vector is undefined.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), r.last);
    if (r.logged) {
        EXPECT_TRUE(contains(logged, r.logged)) << logged;
    }
    if (r.unlogged) {
        EXPECT_FALSE(contains(logged, r.unlogged)) << logged;
    }
    // No password or digest reaches the log, whatever the verdict.
    EXPECT_FALSE(contains(logged, "secret")) << logged;
    EXPECT_FALSE(contains(logged, "CRAM-MD5-")) << logged;
    // An empty text is found in every string and a dash may stand in any log line, so searching
    // for either would prove nothing.
    if (r.plain[0] && std::string(r.plain) != "-") {
        EXPECT_FALSE(contains(logged, r.plain)) << logged;
    }
    for (const queued& q : sent) EXPECT_FALSE(contains(q.text, "secret")) << q;
}

// This line and the next two share one address, so `caller` fits them all. They differ in having a
// password, a password with -md, or none.
const char* const protected_node = "node 2:5020/1 - secret\n";
const char* const md5_node = "node 2:5020/1 - secret -md\n";
const char* const open_node = "node 2:5020/1 -\n";
const char* const caller = " 2:5020/1@fidonet";

// Result 1 goes with M_OK and result 0 with M_ERR and auth_none. A node without a password accepts
// any text as non-secure; a dash, or its digest, is the normal answer there and raises no
// "unexpected password" line. With -md a plain password is refused unless this side runs with -m.
// In inconsistent_plain the text "secret" is right for the first address but not for the second,
// so the login fails.
INSTANTIATE_TEST_SUITE_P(
    Table, PasswordVerdict,
    testing::Values(
        verdict_row{"none_dash", open_node, caller, false, pwd_kind::plain, "-", 1, auth_nonsecure,
                    {M_OK, "non-secure"}, nullptr, "unexpected password"},
        verdict_row{"none_plain", open_node, caller, false, pwd_kind::plain, "hello", 1, auth_nonsecure,
                    {M_OK, "non-secure"}, "unexpected password from the remote: `'", nullptr},
        verdict_row{"none_cram", open_node, caller, false, pwd_kind::wrong_cram, "", 1, auth_nonsecure,
                    {M_OK, "non-secure"}, "unexpected password digest from the remote", nullptr},
        verdict_row{"none_cram_of_dash", open_node, caller, false, pwd_kind::good_cram, "-", 1,
                    auth_nonsecure, {M_OK, "non-secure"}, nullptr, "unexpected password"},
        verdict_row{"md_required_plain", md5_node, caller, false, pwd_kind::plain, "secret", 0, auth_none,
                    {M_ERR, "You must support MD5"}, "Caller does not support MD5", nullptr},
        verdict_row{"plain_good", protected_node, caller, true, pwd_kind::plain, "secret", 1, auth_secure,
                    {M_OK, "secure"}, "pwd protected session (plain text)", nullptr},
        verdict_row{"plain_good_with_challenge", protected_node, caller, false, pwd_kind::plain, "secret",
                    1, auth_secure, {M_OK, "secure"}, "pwd protected session (plain text)", nullptr},
        verdict_row{"plain_wrong", protected_node, caller, false, pwd_kind::plain, "secreT", 0, auth_none,
                    {M_ERR, "Bad password"}, "`2:5020/1@fidonet (unknown)': incorrect password", nullptr},
        verdict_row{"plain_wrong_first_letter", protected_node, caller, false, pwd_kind::plain, "Secret", 0,
                    auth_none, {M_ERR, "Bad password"}, "`2:5020/1@fidonet (unknown)': incorrect password", nullptr},
        verdict_row{"plain_wrong_middle_letter", protected_node, caller, false, pwd_kind::plain, "seXret", 0,
                    auth_none, {M_ERR, "Bad password"}, "`2:5020/1@fidonet (unknown)': incorrect password", nullptr},
        verdict_row{"plain_one_letter_short", protected_node, caller, false, pwd_kind::plain, "ecret", 0,
                    auth_none, {M_ERR, "Bad password"}, "`2:5020/1@fidonet (unknown)': incorrect password", nullptr},
        verdict_row{"cram_good", protected_node, caller, false, pwd_kind::good_cram, "secret", 1,
                    auth_secure, {M_OK, "secure"}, "pwd protected session (MD5)", nullptr},
        verdict_row{"cram_good_upper_case", md5_node, caller, false, pwd_kind::good_cram_upper, "secret",
                    1, auth_secure, {M_OK, "secure"}, "pwd protected session (MD5)", nullptr},
        verdict_row{"cram_wrong", protected_node, caller, false, pwd_kind::wrong_cram, "", 0, auth_none,
                    {M_ERR, "Bad password"}, "incorrect password", nullptr},
        verdict_row{"cram_first_digit_wrong", protected_node, caller, false, pwd_kind::cram_first_digit_changed,
                    "secret", 0, auth_none, {M_ERR, "Bad password"}, "incorrect password", nullptr},
        verdict_row{"cram_middle_digit_wrong", protected_node, caller, false,
                    pwd_kind::cram_middle_digit_changed, "secret", 0, auth_none, {M_ERR, "Bad password"},
                    "incorrect password", nullptr},
        verdict_row{"cram_last_digit_wrong", protected_node, caller, false, pwd_kind::cram_last_digit_changed,
                    "secret", 0, auth_none, {M_ERR, "Bad password"}, "incorrect password", nullptr},
        verdict_row{"cram_without_challenge", protected_node, caller, true, pwd_kind::good_cram, "secret",
                    0, auth_none, {M_ERR, "Bad password"}, "Unable to build Digest", nullptr},
        verdict_row{"md_required_under_dash_m", md5_node, caller, true, pwd_kind::plain, "secret", 1,
                    auth_secure, {M_OK, "secure"}, "pwd protected session (plain text)", nullptr},
        verdict_row{"inconsistent_plain", "node 2:5020/1 - secret\nnode 2:5020/2 - other\n",
                    " 2:5020/1@fidonet 2:5020/2@fidonet", false, pwd_kind::plain, "secret", 0, auth_none,
                    {M_ERR, "Bad password"}, "incorrect password", nullptr},
        verdict_row{"inconsistent_empty_key_digest", "node 2:5020/1 - secret\nnode 2:5020/2 - other\n",
                    " 2:5020/1@fidonet 2:5020/2@fidonet", false, pwd_kind::empty_key_cram, "", 0,
                    auth_none, {M_ERR, "Bad password"}, "incorrect password", nullptr}),
    [](const testing::TestParamInfo<verdict_row>& info) { return std::string(info.param.name); });

// For cases a table row cannot express: repeated messages, outgoing calls and the caller's own
// M_PWD. start() without an argument answers a call, and with an address it places one.
class PasswordExchange : public test::login_test {};

TEST_F(PasswordExchange, SecondPasswordIsIgnored)
{
    load(protected_node);
    start();
    ASSERT_EQ(feed(M_ADR, caller), 1);
    ASSERT_EQ(feed(M_PWD, "secret"), 1);
    take();
    test::log_capture log;
    // The second password is a wrong one, so judging it again would return 0 and queue M_ERR.
    // Result 1 and an unchanged auth_secure show that it was skipped.
    EXPECT_EQ(feed(M_PWD, "other"), 1);
    EXPECT_EQ(take(), (std::vector<queued>{
                          {M_NUL, "MSG Warning: double of password is received (M_PWD more one)!"}}));
    EXPECT_EQ(s.auth_state, auth_secure);
    EXPECT_TRUE(contains(log.text(), "Double M_PWD from remote! Ignored."));
}

TEST_F(PasswordExchange, PasswordOnAnOutgoingCallIsIgnored)
{
    load(protected_node);
    start("2:5020/1");
    test::log_capture log;
    // The password is the right one, so auth_none afterwards means it was not judged at all,
    // rather than judged and refused.
    EXPECT_EQ(feed(M_PWD, "secret"), 1);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(s.auth_state, auth_none);
    std::string text = log.text();
    EXPECT_TRUE(contains(text, "unexpected password from the remote on outgoing call: `'"));
    EXPECT_FALSE(contains(text, "secret"));
}

TEST_F(PasswordExchange, CallerAnswersTheChallengeWithADigest)
{
    load(protected_node);
    start("2:5020/1");
    std::vector<unsigned char> c(16, 0x5a);
    // The challenge has to arrive before M_ADR, since the response is queued while the address is
    // handled.
    ASSERT_EQ(feed(M_NUL, "OPT CRAM-MD5-" + hex_text(c.data(), c.size())), 1);
    EXPECT_EQ(s.challenge, c);
    take();
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet"), 1);
    EXPECT_EQ(last_of(M_PWD), (queued{M_PWD, *cram_response("secret", c)}));
    // md_flag tells which form went out: 1 for the digest here, 0 for the plain text in the next
    // test.
    EXPECT_EQ(s.md_flag, 1);
}

TEST_F(PasswordExchange, CallerSendsPlainTextWithoutChallenge)
{
    load(protected_node);
    start("2:5020/1");
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet"), 1);
    EXPECT_EQ(last_of(M_PWD), (queued{M_PWD, "secret"}));
    EXPECT_EQ(s.md_flag, 0);
}

TEST_F(PasswordExchange, NomdNodeIgnoresTheChallenge)
{
    load("node 2:5020/1 - secret -nomd\n");
    start("2:5020/1");
    ASSERT_EQ(feed(M_NUL, "OPT CRAM-MD5-00112233445566778899aabbccddeeff"), 1);
    // With -nomd the challenge is not even stored, so the later M_ADR finds nothing to digest and
    // the plain password goes out.
    EXPECT_TRUE(s.challenge.empty());
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet"), 1);
    EXPECT_EQ(last_of(M_PWD), (queued{M_PWD, "secret"}));
}

TEST_F(PasswordExchange, CallerRequiringMd5EndsWithoutChallenge)
{
    load(md5_node);
    start("2:5020/1");
    test::log_capture log;
    EXPECT_EQ(feed(M_ADR, " 2:5020/1@fidonet"), 0);
    // A type of -1 means that no M_PWD was queued: the session ends before the password could
    // leave as plain text.
    EXPECT_EQ(last_of(M_PWD).type, -1);
    EXPECT_TRUE(contains(log.text(), "CRAM-MD5 is not supported by remote"));
}

TEST_F(PasswordExchange, CallerWithoutPasswordSendsDash)
{
    load(open_node);
    start("2:5020/1");
    ASSERT_EQ(feed(M_ADR, " 2:5020/1@fidonet"), 1);
    // The same dash that the answering side accepts in the row none_dash.
    EXPECT_EQ(last_of(M_PWD), (queued{M_PWD, "-"}));
}

}  // namespace
}  // namespace vornd
