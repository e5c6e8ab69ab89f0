// SPDX-License-Identifier: GPL-2.0-or-later
#include "net/ntlm.h"

#include <nettle/des.h>
#include <nettle/md4.h>

#include <cstdint>
#include <cstring>

namespace vornd {

namespace {

// Builds and reads the three messages of an NTLM login. The account text is split into its parts,
// which go into the negotiate message; the server's challenge is then taken out of its answer, and
// the authenticate message proves the password by encrypting that challenge under keys made from
// two password hashes. A message is a fixed header followed by data, and header fields give each
// piece's length and offset, so the offsets must agree with the order in which the pieces are
// appended. No state is kept between calls.
constexpr char signature[] = "NTLMSSP";  // with its zero byte: 8 bytes
constexpr std::uint32_t negotiate_flags = 0x0000B203;
constexpr std::uint32_t authenticate_flags = 0x00008201;
constexpr std::size_t challenge_offset = 24;

void put16(std::string& out, std::size_t value)
{
    // The low byte goes first whatever the machine's byte order, so 0x0102 is written as 02 01;
    // bits above the lowest 16 are dropped.
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::size_t value)
{
    put16(out, value & 0xFFFF);
    put16(out, (value >> 16) & 0xFFFF);
}

// A length, the same length again and an offset: one field of the message header.
void put_field(std::string& out, std::size_t length, std::size_t offset)
{
    put16(out, length);
    put16(out, length);
    put32(out, offset);
}

void put_header(std::string& out, std::uint32_t type)
{
    out.append(signature, sizeof signature);
    put32(out, type);
}

std::string upper(std::string_view text)
{
    std::string out(text);
    // Only ASCII letters change, whatever the locale; other bytes pass through as they are.
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Each byte, then a zero byte.
std::string widened(std::string_view text)
{
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        out += c;
        out += '\0';
    }
    return out;
}

// Spreads 7 key bytes over the 8 bytes DES takes (the parity bits are ignored).
std::array<std::uint8_t, DES_KEY_SIZE> des_key(const unsigned char* seven)
{
    std::array<std::uint8_t, DES_KEY_SIZE> key{};
    key[0] = seven[0];
    // For i = 1 the last bit of seven[0] moves to the top and seven[1], shifted down by one,
    // follows it. The key bit that lands in the ignored lowest place comes again at the top of the
    // next byte.
    for (int i = 1; i < 7; ++i)
        key[i] = static_cast<std::uint8_t>((seven[i - 1] << (8 - i)) | (seven[i] >> i));
    key[7] = static_cast<std::uint8_t>(seven[6] << 1);
    return key;
}

void des_block(const unsigned char* seven, const unsigned char* in, unsigned char* out)
{
    des_ctx ctx;
    std::array<std::uint8_t, DES_KEY_SIZE> key = des_key(seven);
    // A weak key is reported but still set up; NTLM has no say in the keys it gets.
    (void)des_set_key(&ctx, key.data());
    des_encrypt(&ctx, DES_BLOCK_SIZE, out, in);
}

}  // namespace

ntlm_account parse_ntlm_account(std::string_view account)
{
    ntlm_account parsed;
    std::string_view rest = account;
    std::string* from_right[] = {&parsed.domain, &parsed.host, &parsed.password};
    int cuts = 0;
    // Cutting from the right, three times at most, leaves further slashes in the user:
    // "a/b/pw/host/dom" gives the user "a/b".
    for (std::string* part : from_right) {
        std::size_t slash = rest.rfind('/');
        if (slash == std::string_view::npos) break;
        *part = std::string(rest.substr(slash + 1));
        rest = rest.substr(0, slash);
        ++cuts;
    }
    parsed.user = std::string(rest);
    if (cuts == 2) {  // user/password/host: the parts shift left, the domain is missing
        // The order matters: the password has to be taken out of host before host is overwritten.
        parsed.password = std::move(parsed.host);
        parsed.host = std::move(parsed.domain);
        parsed.domain.clear();
    }
    parsed.fields = cuts + 1;
    return parsed;
}

std::string ntlm_negotiate_message(const ntlm_account& account)
{
    const std::string host = upper(account.host);
    const std::string domain = upper(account.domain);
    std::string out;
    put_header(out, 1);
    put32(out, negotiate_flags);
    // The header is 32 bytes: 8 of signature, 4 of type, 4 of flags and two fields of 8. The
    // host's data comes first although its field is second, so a 4-byte host puts the domain at
    // 36.
    put_field(out, domain.size(), 32 + host.size());
    put_field(out, host.size(), 32);
    return out + host + domain;
}

std::optional<ntlm_challenge> ntlm_server_challenge(std::string_view message, challenge_fault& fault)
{
    fault = challenge_fault::none;
    // This test also covers the 12 bytes that the comparisons below read.
    if (message.size() < challenge_offset + sizeof(ntlm_challenge)) {
        fault = challenge_fault::too_short;
        return std::nullopt;
    }
    const unsigned char type2[] = {2, 0, 0, 0};
    if (std::memcmp(message.data(), signature, sizeof signature) != 0 ||
        std::memcmp(message.data() + 8, type2, sizeof type2) != 0) {
        fault = challenge_fault::not_a_challenge;
        return std::nullopt;
    }
    ntlm_challenge challenge;
    std::memcpy(challenge.data(), message.data() + challenge_offset, challenge.size());
    return challenge;
}

std::array<unsigned char, 16> ntlm_nt_hash(std::string_view password)
{
    // Case is kept here, unlike in the LM hash. For ASCII text the added zero bytes give UTF-16
    // with the low byte first.
    const std::string wide = widened(password);
    md4_ctx ctx;
    md4_init(&ctx);
    md4_update(&ctx, wide.size(), reinterpret_cast<const std::uint8_t*>(wide.data()));
    std::array<unsigned char, 16> hash;
    md4_digest(&ctx, hash.size(), hash.data());
    return hash;
}

std::array<unsigned char, 16> ntlm_lm_hash(std::string_view password)
{
    unsigned char key[14] = {};
    // The cut to 14 bytes keeps the copy inside key; a shorter password leaves zero bytes behind
    // it.
    const std::string cut = upper(password.substr(0, sizeof key));
    std::memcpy(key, cut.data(), cut.size());
    static const unsigned char magic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    std::array<unsigned char, 16> hash;
    des_block(key, magic, hash.data());
    des_block(key + 7, magic, hash.data() + 8);
    return hash;
}

ntlm_response ntlm_des_response(const std::array<unsigned char, 16>& hash,
                                const ntlm_challenge& challenge)
{
    // The 16 hash bytes and five zero bytes make three 7-byte keys. Each encrypts the same
    // challenge, giving 8 bytes of the response.
    unsigned char keys[21] = {};
    std::memcpy(keys, hash.data(), hash.size());
    ntlm_response response;
    for (int i = 0; i < 3; ++i) des_block(keys + 7 * i, challenge.data(), response.data() + 8 * i);
    return response;
}

std::string ntlm_authenticate_message(const ntlm_account& account, const ntlm_challenge& challenge)
{
    const std::string domain = widened(upper(account.domain));
    const std::string user = widened(account.user);
    const std::string host = widened(upper(account.host));
    const ntlm_response lm = ntlm_des_response(ntlm_lm_hash(account.password), challenge);
    const ntlm_response nt = ntlm_des_response(ntlm_nt_hash(account.password), challenge);
    const std::size_t names = domain.size() + user.size() + host.size();
    // The header is 64 bytes: signature and type 12, six fields of 8, flags 4. Lengths are taken
    // after widening: "DOM", "joe" and "PC" make 16 bytes, so lm starts at 80, nt at 104, and the
    // total is 128.
    const std::size_t total = 64 + names + lm.size() + nt.size();

    std::string out;
    put_header(out, 3);
    put_field(out, lm.size(), 64 + names);
    put_field(out, nt.size(), 64 + names + lm.size());
    put_field(out, domain.size(), 64);
    put_field(out, user.size(), 64 + domain.size());
    put_field(out, host.size(), 64 + domain.size() + user.size());
    // The sixth field is empty, and its offset points at the end of the message.
    put_field(out, 0, total);
    put32(out, authenticate_flags);
    // This order, with lm and nt behind it, is the one the offsets above were computed for.
    out += domain + user + host;
    out.append(reinterpret_cast<const char*>(lm.data()), lm.size());
    out.append(reinterpret_cast<const char*>(nt.data()), nt.size());
    return out;
}

}  // namespace vornd
