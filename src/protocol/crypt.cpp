#include "protocol/crypt.h"

#include <zlib.h>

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

void crypt_decipher(crypt_keys& keys, unsigned char* data, size_t len)
{
    key_state k(keys);
    for (unsigned char *p = data, *end = data + len; p != end; ++p) {
        unsigned char plain = *p ^ k.stream_byte();
        *p = plain;
        k.update(plain);
    }
    k.store(keys);
}

}  // namespace vornd
