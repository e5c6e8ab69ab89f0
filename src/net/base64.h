// SPDX-License-Identifier: GPL-2.0-or-later
// Base64 with the standard alphabet and "=" padding (RFC 4648), as the proxy
// authentication headers carry it.
#pragma once
#include <string>
#include <string_view>

namespace vornd {

std::string base64_encode(std::string_view bytes);

// Decodes the leading Base64 text of `text`: decoding stops at the first character
// outside the alphabet (after any "=" padding), so a header value followed by "\r\n"
// and more headers decodes to the value alone. Bits short of a whole byte at the end
// are dropped; misplaced padding gives an empty result.
std::string base64_decode_prefix(std::string_view text);

}  // namespace vornd
