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
// the plain byte needs it, key0 the plain byte, key1 key0 and key2 key1. The loop computes
// the same keys as key_state::update with the chain cut shorter: what a step needs from
// a key known early (the cipher byte mixed with key0, the low byte of key0 >> 8, key2's
// low byte set at the top of key1) is prepared beside the chain, only the low 16 bits of
// key2 enter the product (no others reach the stream byte), and key0's low byte comes
// from a table of the CRC table's low bytes, a byte ready for the step into key1.
void crypt_decipher(crypt_keys& keys, unsigned char* data, size_t len)
{
    static const std::array<uint8_t, 256> low_bytes = [] {
        std::array<uint8_t, 256> bytes{};
        const z_crc_t* table = get_crc_table();
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(table[i]);
        return bytes;
    }();
    const uint8_t* low = low_bytes.data();
    const z_crc_t* table = get_crc_table();
    uint32_t key0 = keys.key0, key1 = keys.key1, key2 = keys.key2;
    for (unsigned char *p = data, *end = data + len; p != end; ++p) {
        const uint32_t t = key2 | 2;
        const uint32_t stream = (t * (t ^ 1)) >> 8;  // its low byte is the key stream byte
        const uint32_t index0 = (stream ^ *p ^ key0) & 0xFF;
        *p = static_cast<unsigned char>(stream ^ *p);
        const uint32_t next_key1 = key1 * key_multiplier + 1u;
        const uint32_t key0_shifted = key0 >> 8;
        key0 = key0_shifted ^ static_cast<uint32_t>(table[index0]);
        key1 = next_key1 + ((low[index0] ^ (key0_shifted & 0xFF)) * key_multiplier);
        const uint32_t index2 = (key1 ^ (key2 << 24)) >> 24;
        key2 = (key2 >> 8) ^ static_cast<uint32_t>(table[index2]);
    }
    keys.key0 = key0;
    keys.key1 = key1;
    keys.key2 = key2;
}

}  // namespace vornd
