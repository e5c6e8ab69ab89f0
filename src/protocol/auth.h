// SPDX-License-Identifier: GPL-2.0-or-later
// Passwords of a session: the CRAM-MD5 challenge of the answering side, the calling
// side's M_PWD (the CRAM-MD5 response or the password in plain text) and the answering
// side's verdict. The M_PWD handler is declared in protocol/handlers.h. A password is
// never written to a log line, the console or a message to the peer.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornd {

struct session_state;
struct config_set;
struct node_record;

using md5_bytes = std::array<unsigned char, 16>;

constexpr size_t challenge_size = 16;      // bytes this side sends
constexpr size_t max_challenge_size = 64;  // bytes taken from a peer's challenge

// HMAC-MD5 (RFC 2104) of `message` under `key`.
md5_bytes hmac_md5(const void* key, size_t key_len, const void* message, size_t message_len);

// A fresh challenge of 16 unpredictable bytes from the system's random source.
std::vector<unsigned char> make_challenge(session_state& s);

// The challenge of a peer's option word ("CRAM-MD5-" and hex digits): up to 64 bytes,
// or empty when the word gives none.
std::vector<unsigned char> parse_challenge(std::string_view word);

// Lower-case hex of the bytes.
std::string hex_text(const unsigned char* bytes, size_t len);

// "CRAM-MD5-" and the 32 lower-case hex digits of HMAC-MD5(password, challenge); none
// without a challenge.
std::optional<std::string> cram_response(std::string_view password,
                                         const std::vector<unsigned char>& challenge);

// Calling side, at the end of the M_ADR handler: queues M_PWD. 1 to go on, 0 when the
// session must end (a failed try was recorded).
int send_password(session_state& s, const config_set& cfg);

}  // namespace vornd
