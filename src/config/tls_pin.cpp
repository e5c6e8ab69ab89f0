// SPDX-License-Identifier: GPL-2.0-or-later
#include "config/tls_pin.h"

#include <nettle/base64.h>

#include <cstdint>

namespace vornd {
namespace {

// Turns the text of a pin into its 32 bytes and back. parse_tls_pin tries hex first, then base64;
// the forms cannot be confused, since hex needs 64 digits once colons are dropped and base64
// exactly 44 characters. Both parsers reject any other length before decoding.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_hex(std::string_view text, tls_pin& pin)
{
    std::string digits;
    for (char c : text)
        if (c != ':') digits += c;
    if (digits.size() != 2 * pin.size()) return false;
    for (size_t i = 0; i < pin.size(); ++i) {
        int high = hex_value(digits[2 * i]);
        int low = hex_value(digits[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        // The digits "a5" give 10 * 16 + 5 = 165.
        pin[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

bool parse_base64(std::string_view text, tls_pin& pin)
{
    if (text.size() != BASE64_ENCODE_RAW_LENGTH(pin.size())) return false;
    base64_decode_ctx ctx;
    base64_decode_init(&ctx);
    uint8_t out[BASE64_DECODE_LENGTH(44)];
    size_t out_len = sizeof out;
    if (!base64_decode_update(&ctx, &out_len, out, text.size(), text.data())) return false;
    // The final call rejects input that ends inside a group, and the length test input that
    // decodes to fewer than 32 bytes.
    if (!base64_decode_final(&ctx) || out_len != pin.size()) return false;
    for (size_t i = 0; i < pin.size(); ++i) pin[i] = out[i];
    return true;
}

}  // namespace

bool parse_tls_pin(std::string_view text, tls_pin& pin)
{
    return parse_hex(text, pin) || parse_base64(text, pin);
}

std::string tls_pin_text(const tls_pin& pin)
{
    char out[BASE64_ENCODE_RAW_LENGTH(32)];
    base64_encode_raw(out, pin.size(), pin.data());
    // The encoder writes no terminating null, so the length is passed.
    return std::string(out, sizeof out);
}

}  // namespace vornd
