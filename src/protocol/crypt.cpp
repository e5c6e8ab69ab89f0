// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/crypt.h"

#include <zlib.h>

#include <array>
#include <string>

namespace vornd {

namespace {

constexpr uint32_t key_multiplier = 134775813u;

// The cipher's key state in registers: the three keys and the CRC-32 table are locals
// of the loops below, so the compiler keeps them out of memory between bytes.
struct key_state {
    uint32_t key0, key1, key2;
    const z_crc_t* table;

    key_state(const crypt_keys& k) : key0(k.key0), key1(k.key1), key2(k.key2), table(get_crc_table()) {}

    void store(crypt_keys& k) const
    {
        k.key0 = key0;
        k.key1 = key1;
        k.key2 = key2;
    }

    uint32_t crc_step(uint32_t value, uint32_t byte) const
    {
        return (value >> 8) ^ static_cast<uint32_t>(table[(value ^ byte) & 0xFF]);
    }

    void update(unsigned char plain)
    {
        key0 = crc_step(key0, plain);
        key1 = (key1 + (key0 & 0xFF)) * key_multiplier + 1u;
        key2 = crc_step(key2, key1 >> 24);
    }

    unsigned char stream_byte() const
    {
        uint32_t t = (key2 & 0xFFFF) | 2;
        return static_cast<unsigned char>((t * (t ^ 1)) >> 8);
    }
};

}  // namespace

void crypt_key(crypt_keys& keys, std::string_view text)
{
    keys.key0 = 0x12345678u;
    keys.key1 = 0x23456789u;
    keys.key2 = 0x34567890u;
    key_state k(keys);
    for (char c : text) k.update(static_cast<unsigned char>(c));
    k.store(keys);
}

void crypt_key_session(crypt_keys& out, crypt_keys& in, std::string_view password, bool calling)
{
    std::string dashed = "-";
    dashed.append(password);
    crypt_key(calling ? out : in, password);
    crypt_key(calling ? in : out, dashed);
}

void crypt_encipher(crypt_keys& keys, unsigned char* data, size_t len)
{
    key_state k(keys);
    for (unsigned char *p = data, *end = data + len; p != end; ++p) {
        unsigned char plain = *p;
        *p = plain ^ k.stream_byte();
        k.update(plain);
    }
    k.store(keys);
}

// Deciphering is one chain of dependent steps per byte: the key stream byte needs key2,
// the plain byte needs the stream byte, key0 the plain byte, key1 key0 and key2 key1.
// The loop below computes the same keys with the chain cut down to one multiplication and
// two table look-ups, moving all else beside it. Three facts of the CRC-32 table T make
// that possible: T is linear (T[a ^ b] = T[a] ^ T[b]), the low bytes of its entries are a
// permutation L of 0..255 (so linear too, and L[a] ^ L[b] = L[a ^ b]), and
// (x ^ y) | 2 = (x | 2) ^ (y & ~2). Per byte, with c the cipher byte and s the stream byte:
//   key0's new low byte is L[(key0 ^ c ^ s) & 0xFF] ^ ((key0 >> 8) & 0xFF)
//     = L[j] with j = (s ^ c ^ key0 ^ L^-1[(key0 >> 8) & 0xFF]) & 0xFF, so that
//   key1 = key1 * M + 1 + L[j] * M, the second term one look-up of a table of L * M;
//   key2 = ((key2 >> 8) ^ T[key2 & 0xFF]) ^ T[key1 >> 24], the first part known early,
//   and the next stream byte needs only (key2 & 0xFFFF) | 2, which is the early part's
//   low 16 bits with bit 1 set, xored with T[key1 >> 24] & 0xFFFD.
namespace {

struct decipher_tables {
    std::array<uint32_t, 256> low_times_multiplier;  // L[i] * M
    std::array<uint8_t, 256> low_inverse;            // L^-1
    std::array<uint32_t, 256> stream_part;           // T[i] & 0xFFFD
    std::array<uint32_t, 256> stream_part_odd;       // (T[i] & 0xFFFD) ^ 1
};

// Keeps the compiler from folding a value computed beside the chain back into it (it
// would otherwise regroup the xors so that one more step waits for the stream byte).
inline void keep_apart(uint32_t& value)
{
    asm("" : "+r"(value));
}

decipher_tables make_decipher_tables()
{
    decipher_tables t{};
    const z_crc_t* table = get_crc_table();
    for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t low = static_cast<uint32_t>(table[i]) & 0xFF;
        t.low_times_multiplier[i] = low * key_multiplier;
        t.low_inverse[low] = static_cast<uint8_t>(i);
        t.stream_part[i] = static_cast<uint32_t>(table[i]) & 0xFFFDu;
        t.stream_part_odd[i] = t.stream_part[i] ^ 1u;
    }
    return t;
}

}  // namespace

void crypt_decipher(crypt_keys& keys, unsigned char* data, size_t len)
{
    static const decipher_tables tables = make_decipher_tables();
    const uint32_t* low_times_multiplier = tables.low_times_multiplier.data();
    const uint8_t* low_inverse = tables.low_inverse.data();
    const uint32_t* stream_part = tables.stream_part.data();
    const uint32_t* stream_part_odd = tables.stream_part_odd.data();
    const z_crc_t* table = get_crc_table();
    uint32_t key0 = keys.key0, key1 = keys.key1, key2 = keys.key2;
    // The two factors of the product that gives the stream byte, t and t ^ 1, each its
    // own look-up so that neither waits for the other.
    uint32_t t = (key2 & 0xFFFF) | 2;
    uint32_t t_odd = t ^ 1;
    for (unsigned char *p = data, *end = data + len; p != end; ++p) {
        const uint32_t cipher = *p;
        // Beside the chain: what needs only the keys before this byte.
        const uint32_t next_key1_part = key1 * key_multiplier + 1u;
        const uint32_t early_key2 = (key2 >> 8) ^ static_cast<uint32_t>(table[key2 & 0xFF]);
        const uint32_t early_t = (early_key2 & 0xFFFF) | 2;
        uint32_t j_part = (cipher ^ key0 ^ low_inverse[(key0 >> 8) & 0xFF]) << 8;
        keep_apart(j_part);
        // The chain: the product, key1's look-up, the next factors.
        const uint32_t product = t * t_odd;  // bits 8..15: the stream byte
        key1 = next_key1_part + low_times_multiplier[((product ^ j_part) >> 8) & 0xFF];
        const uint32_t top = key1 >> 24;
        t = early_t ^ stream_part[top];
        t_odd = early_t ^ stream_part_odd[top];
        // Beside the chain again: the plain byte and the full keys.
        const uint32_t plain = ((product >> 8) ^ cipher) & 0xFF;
        *p = static_cast<unsigned char>(plain);
        key0 = (key0 >> 8) ^ static_cast<uint32_t>(table[(key0 ^ plain) & 0xFF]);
        key2 = early_key2 ^ static_cast<uint32_t>(table[top]);
    }
    keys.key0 = key0;
    keys.key1 = key1;
    keys.key2 = key2;
}

}  // namespace vornd
