// SPDX-License-Identifier: GPL-2.0-or-later
#include "net/base64.h"

#include <nettle/base64.h>

#include <cstdint>

namespace vornd {

namespace {

// Converts strings to and from Base64 through nettle; decoding first measures the leading run of
// alphabet characters and padding, so that nettle is given nothing behind it.
bool in_alphabet(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

}  // namespace

std::string base64_encode(std::string_view bytes)
{
    std::string out(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
    base64_encode_raw(out.data(), bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    return out;
}

std::string base64_decode_prefix(std::string_view text)
{
    std::size_t end = 0;
    while (end < text.size() && in_alphabet(text[end])) ++end;
    while (end < text.size() && text[end] == '=') ++end;

    // The macro gives an upper bound, and nettle then sets length to the bytes really written:
    // "TWE=" gets room for 3 bytes and decodes to 2, so the resize drops the last one.
    std::string out(BASE64_DECODE_LENGTH(end), '\0');
    base64_decode_ctx ctx;
    base64_decode_init(&ctx);
    std::size_t length = out.size();
    if (!base64_decode_update(&ctx, &length, reinterpret_cast<std::uint8_t*>(out.data()), end,
                              text.data()))
        return {};
    out.resize(length);
    return out;
}

}  // namespace vornd
