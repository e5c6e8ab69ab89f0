// SPDX-License-Identifier: GPL-2.0-or-later
// NTLM authentication towards an HTTP proxy (NTLMv1 responses, MS-NLMP): the account
// of the `proxy` setting, the NEGOTIATE and AUTHENTICATE messages, the server
// challenge taken out of a CHALLENGE message, and the LM and NT responses.
//
// Pure functions over bytes held in std::string; nothing here logs or touches a socket.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vornd {

using ntlm_challenge = std::array<unsigned char, 8>;
using ntlm_response = std::array<unsigned char, 24>;

// user/password/host/domain, split at the last three "/" so that the user name may
// hold "/". `fields` counts the parts found: 4 for a whole account, 3 when only two
// "/" are there (the domain is then missing and empty).
struct ntlm_account {
    std::string user;
    std::string password;
    std::string host;
    std::string domain;
    int fields = 0;
};
ntlm_account parse_ntlm_account(std::string_view account);

// The NEGOTIATE (type 1) message naming the upper-cased host and domain.
std::string ntlm_negotiate_message(const ntlm_account& account);

// Why a CHALLENGE message gives no server challenge.
enum class challenge_fault { none, too_short, not_a_challenge };

// The 8-byte server challenge at offset 24 of a decoded CHALLENGE (type 2) message,
// which must be long enough to hold it and carry the NTLMSSP signature and type 2.
std::optional<ntlm_challenge> ntlm_server_challenge(std::string_view message, challenge_fault& fault);

// The NT one-way function: MD4 of the password, each byte widened to 16 bits.
std::array<unsigned char, 16> ntlm_nt_hash(std::string_view password);
// The LM hash: DES of "KGS!@#$%" under the upper-cased password (at most 14 bytes).
std::array<unsigned char, 16> ntlm_lm_hash(std::string_view password);
// DES of the challenge under the three 7-byte keys of a hash padded to 21 bytes.
ntlm_response ntlm_des_response(const std::array<unsigned char, 16>& hash,
                                const ntlm_challenge& challenge);

// The AUTHENTICATE (type 3) message with the LM and NT responses to `challenge`.
std::string ntlm_authenticate_message(const ntlm_account& account, const ntlm_challenge& challenge);

}  // namespace vornd
