// SPDX-License-Identifier: GPL-2.0-or-later
// A pin of a TLS peer: the SHA-256 of its certificate's public key (the DER form of
// its SubjectPublicKeyInfo), as the `-tls-pin` node option gives it.
#pragma once
#include <array>
#include <string>
#include <string_view>

namespace vornd {

using tls_pin = std::array<unsigned char, 32>;

// Reads a pin: 44 characters of base64, or 64 hex digits (colons allowed between
// them). False when the text is neither.
bool parse_tls_pin(std::string_view text, tls_pin& pin);

// The base64 form, as the dump prints it.
std::string tls_pin_text(const tls_pin& pin);

}  // namespace vornd
