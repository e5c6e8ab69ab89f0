// SPDX-License-Identifier: GPL-2.0-or-later
// Traffic encryption: the stream cipher of the traditional ZIP encryption (three 32-bit
// keys, the reflected CRC-32 table, the multiplier 134775813), one key state per
// direction. The frame layer enciphers a message frame when it is queued and a data
// frame when it enters the output buffer, and deciphers every chunk it reads, all only
// while the session's crypt mode is crypt_on. The cipher carries no check value.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vornd {

// Crypt mode of a session: bit 1 this side wants it, bit 2 the peer asked; 4 on.
constexpr int crypt_wanted = 1;
constexpr int crypt_peer_asked = 2;
constexpr int crypt_on = 4;

struct crypt_keys {
    uint32_t key0 = 0;
    uint32_t key1 = 0;
    uint32_t key2 = 0;
};

// Keys a state from a text: the initial keys, then one key update per byte (unsigned).
void crypt_key(crypt_keys& keys, std::string_view text);

// Keys both states of a session from its password P: the calling side sends with P
// and receives with "-" followed by P, the answering side the other way round.
void crypt_key_session(crypt_keys& out, crypt_keys& in, std::string_view password,
                       bool calling);

// In place; each byte moves the key state on by the plain byte.
void crypt_encipher(crypt_keys& keys, unsigned char* data, size_t len);
void crypt_decipher(crypt_keys& keys, unsigned char* data, size_t len);

}  // namespace vornd
