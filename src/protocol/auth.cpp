// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/auth.h"

#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <pthread.h>
#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/address.h"
#include "common/clock.h"
#include "common/text.h"
#include "config/config_set.h"
#include "config/nodes.h"
#include "log/log.h"
#include "protocol/messages.h"
#include "protocol/handlers.h"
#include "protocol/login.h"
#include "protocol/node_password.h"
#include "protocol/session_state.h"

namespace vornd {

namespace {

// Handles the password step of a session for both sides. The answering side makes a challenge, the
// calling side answers it through send_password with an HMAC-MD5 digest or, lacking a challenge,
// with the plain password, and handle_M_PWD compares the answer with the password that the M_ADR
// handler settled. That handler must therefore have run first. The session's challenge, password
// and md_flag decide between digest and plain text, and auth_state records the outcome and keeps a
// second M_PWD from being judged again.
constexpr std::string_view cram_prefix = "CRAM-MD5-";

// Writes the low byte first and leaves out what does not fit: 0x1234 in 2 bytes gives 34 12.
void put_le(std::vector<unsigned char>& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// Fills `out` from the kernel's random source; false when it gives less.
bool system_random(unsigned char* out, size_t len)
{
    size_t done = 0;
    while (done < len) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // asks for the rest until the buffer is full.
        ssize_t rc = ::getrandom(out + done, len - done, 0);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(rc);
    }
    return true;
}

// A challenge derived from the clock, the thread, two pseudo-random numbers and the
// peer's name, for a system without a random source.
std::vector<unsigned char> derived_challenge(const session_state& s)
{
    std::vector<unsigned char> block;
    put_le(block, static_cast<uint32_t>(current_time()), 4);
    put_le(block, static_cast<uint32_t>(::pthread_self()), 2);
    put_le(block, static_cast<uint32_t>(random_number()), 2);
    put_le(block, s.settings.accept_random, 4);
    const void* self = &s;
    // The key is the session object's address and the message the 12 bytes gathered above. The
    // digest then keys a second round over the peer's name, so the result has 16 bytes either way,
    // the same as challenge_size.
    md5_bytes d = hmac_md5(&self, sizeof self, block.data(), block.size());
    if (!s.peer_name.empty()) d = hmac_md5(d.data(), d.size(), s.peer_name.data(), s.peer_name.size());
    return {d.begin(), d.end()};
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    // The cast matters: tolower is undefined for a negative char other than EOF, and the text
    // comes from the peer.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool begins_cram(std::string_view text)
{
    return text.size() >= 5 && compare_nocase_n(text, "CRAM-", 5) == 0;
}

// Equal texts, in time that does not depend on where they differ.
bool same_text(std::string_view a, std::string_view b, bool ignore_case)
{
    // Equal lengths are needed before the loop, which indexes both texts with one counter.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (ignore_case) {
            x = static_cast<unsigned char>(std::tolower(x));
            y = static_cast<unsigned char>(std::tolower(y));
        }
        // Differences are collected and not acted upon, so the loop runs to the end even when the
        // first byte differs.
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

}  // namespace

md5_bytes hmac_md5(const void* key, size_t key_len, const void* message, size_t message_len)
{
    hmac_md5_ctx ctx;
    hmac_md5_set_key(&ctx, key_len, static_cast<const uint8_t*>(key));
    hmac_md5_update(&ctx, message_len, static_cast<const uint8_t*>(message));
    md5_bytes out{};
    hmac_md5_digest(&ctx, out.size(), out.data());
    std::memset(&ctx, 0, sizeof ctx);
    return out;
}

// Only returns the bytes. handle_M_PWD checks against s.challenge, so the challenge sent to the
// caller has to be stored there.
std::vector<unsigned char> make_challenge(session_state& s)
{
    std::vector<unsigned char> c(challenge_size);
    if (!system_random(c.data(), c.size())) c = derived_challenge(s);
    return c;
}

std::vector<unsigned char> parse_challenge(std::string_view word)
{
    // CRAM, MD5 and the dash are searched in this order, each after the last, so other text may
    // stand between them: "CRAM-SHA1/MD5-0a1b" gives the bytes 0a 1b.
    size_t cram = word.find("CRAM");
    if (cram == std::string_view::npos) return {};
    size_t md5 = word.find("MD5", cram + 4);
    if (md5 == std::string_view::npos) return {};
    size_t dash = word.find('-', md5 + 3);
    if (dash == std::string_view::npos || dash + 1 >= word.size()) return {};
    std::string_view digits = word.substr(dash + 1);
    size_t count = 0;
    // Stops at the first character that is no hex digit, or after 128 digits, which make the 64
    // bytes allowed.
    while (count < digits.size() && count < 2 * max_challenge_size && hex_value(digits[count]) >= 0)
        ++count;
    std::vector<unsigned char> c;
    // Digits are taken in pairs and an odd last one is ignored: "0a1b2" gives 0a 1b.
    for (size_t i = 0; i + 1 < count; i += 2)
        c.push_back(static_cast<unsigned char>(hex_value(digits[i]) << 4 | hex_value(digits[i + 1])));
    return c;
}

std::string hex_text(const unsigned char* bytes, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (size_t i = 0; i < len; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::optional<std::string> cram_response(std::string_view password,
                                         const std::vector<unsigned char>& challenge)
{
    if (challenge.empty()) return std::nullopt;
    md5_bytes d = hmac_md5(password.data(), password.size(), challenge.data(), challenge.size());
    return std::string(cram_prefix) + hex_text(d.data(), d.size());
}

int send_password(session_state& s, const config_set& cfg)
{
    std::string password = s.called_node ? outgoing_password(*s.called_node) : "-";
    // A challenge from the peer is always answered with a digest, even when the password is only
    // "-".
    if (!s.challenge.empty()) {
        std::optional<std::string> response = cram_response(password, s.challenge);
        if (!response) {
            write_log(2, "Unable to build MD5 digest");
            session_bad_try(s, "Unable to build MD5 digest", cfg);
            return 0;
        }
        queue_message(s, M_PWD, response->c_str(), "");
        s.md_flag = 1;
        return 1;
    }
    // A node whose md is 1 must not get its password in plain text, so the call fails here, unless
    // this process has CRAM-MD5 turned off.
    if (s.called_node && s.called_node->md == 1 && !s.settings.no_cram_md5) {
        write_log(2, "CRAM-MD5 is not supported by remote");
        session_bad_try(s, "CRAM-MD5 is not supported by remote", cfg);
        return 0;
    }
    // A password in plain text is no CRAM-MD5 login, whatever the node entries asked.
    if (s.md_flag == 1) s.md_flag = 0;
    queue_message(s, M_PWD, password.c_str(), "");
    return 1;
}

namespace {

// Names the caller whose password failed, never what it sent: its first address
// and the numeric address it called from.
std::string who_failed(const session_state& s)
{
    std::string who = s.remote_addresses.empty() ? "unknown" : format_ftn_address(s.remote_addresses.front());
    return who + " (" + (s.peer_address_text.empty() ? "unknown" : s.peer_address_text) + ")";
}

}  // namespace

// Returns 1 when the session goes on and 0 when the login failed; the last step hands over to
// answer_options. A password on an outgoing call and a second one after the login are reported and
// otherwise ignored.
int handle_M_PWD(session_state& s, const char* text, size_t len, const config_set& cfg)
{
    if (s.outgoing()) {
        s.repeated.write("unexpected password from the remote on outgoing call", 1,
                         "unexpected password from the remote on outgoing call: `%s'", "");
        return 1;
    }
    if (s.auth_state != auth_none) {
        s.repeated.write("Double M_PWD from remote! Ignored.", 2, "Double M_PWD from remote! Ignored.");
        queue_message(s, M_NUL, "MSG Warning: double of password is received (M_PWD more one)!", "");
        return 1;
    }

    std::string_view received(text, len);
    bool cram = begins_cram(received);
    bool no_pwd = s.password == "-";
    // A process that does not speak CRAM-MD5 never requires it of a caller.
    if (s.settings.no_cram_md5 && s.md_flag == 1) s.md_flag = 0;

    // With no password settled there is nothing to check, so any plain text is accepted, but the
    // session counts as nonsecure.
    if (no_pwd && !cram) {
        send_traffic_info(s, cfg);
        s.auth_state = auth_nonsecure;
        if (received != "-") write_log(1, "unexpected password from the remote: `%s'", "");
        return answer_options(s, cfg);
    }

    // Stays true unless a comparison succeeds, so a missing challenge or an emptied password ends
    // as a failure without a test of its own.
    bool bad = true;
    if (cram && s.challenge.empty()) {
        // A digest of a challenge this side never sent.
        write_log(2, "Unable to build Digest");
    } else if (s.md_flag == 1 || cram) {
        if (!cram) {
            queue_message(s, M_ERR, "You must support MD5", "");
            write_log(1, "Caller does not support MD5");
            return 0;
        }
        // With no password settled the digest is made with "-" as key, which is what send_password
        // uses for a call without a password; such a caller matches and no warning is logged.
        std::optional<std::string> expected = cram_response(s.password, s.challenge);
        if (expected && !s.password.empty() && same_text(*expected, received, true)) {
            // An emptied password (inconsistent node entries) never matches, not even
            // a digest made with an empty key.
            bad = false;
            s.md_flag = 1;
        }
    } else if (!s.password.empty()) {
        // Plain text is compared with its case, unlike the digest, whose prefix and hex digits may
        // come in either case.
        bad = !same_text(received, s.password, false);
    }

    // A wrong digest does not end a session that has no password; it goes on as nonsecure with a
    // log line.
    if (bad && !no_pwd) {
        queue_message(s, M_ERR, "Bad password", "");
        write_log(1, "`%s': incorrect password", who_failed(s).c_str());
        return 0;
    }
    if (no_pwd) {
        s.auth_state = auth_nonsecure;
        send_traffic_info(s, cfg);
        if (bad) write_log(1, "unexpected password digest from the remote");
    } else {
        // Reached only with a settled password and a successful comparison.
        s.auth_state = auth_secure;
        send_traffic_info(s, cfg);
    }
    return answer_options(s, cfg);
}

}  // namespace vornd
