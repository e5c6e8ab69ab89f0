#include "protocol/crypt.h"

#include <zlib.h>

#include <string>

namespace vornd {

namespace {

const z_crc_t* crc_table()
{
    static const z_crc_t* const table = get_crc_table();
    return table;
}

inline uint32_t crc_step(uint32_t value, unsigned char byte)
{
    return (value >> 8) ^ static_cast<uint32_t>(crc_table()[(value ^ byte) & 0xFF]);
}

inline void update_keys(crypt_keys& k, unsigned char plain)
{
    k.key0 = crc_step(k.key0, plain);
    k.key1 = (k.key1 + (k.key0 & 0xFF)) * 134775813u + 1u;
    k.key2 = crc_step(k.key2, static_cast<unsigned char>(k.key1 >> 24));
}

inline unsigned char stream_byte(const crypt_keys& k)
{
    uint32_t t = (k.key2 & 0xFFFF) | 2;
    return static_cast<unsigned char>(((t * (t ^ 1)) >> 8) & 0xFF);
}

}  // namespace

void crypt_key(crypt_keys& keys, std::string_view text)
{
    keys.key0 = 0x12345678u;
    keys.key1 = 0x23456789u;
    keys.key2 = 0x34567890u;
    for (char c : text) update_keys(keys, static_cast<unsigned char>(c));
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
    for (size_t i = 0; i < len; ++i) {
        unsigned char plain = data[i];
        unsigned char k = stream_byte(keys);
        update_keys(keys, plain);
        data[i] = plain ^ k;
    }
}

void crypt_decipher(crypt_keys& keys, unsigned char* data, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        unsigned char plain = data[i] ^ stream_byte(keys);
        data[i] = plain;
        update_keys(keys, plain);
    }
}

}  // namespace vornd
