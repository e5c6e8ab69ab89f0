#include "protocol/crypt.h"

// This side never switches traffic encryption on yet: the calls are in place in the
// frame layer and pass the bytes through unchanged.

namespace vornd {

void crypt_key(crypt_keys& keys, std::string_view) { keys = crypt_keys{}; }
void crypt_encipher(crypt_keys&, unsigned char*, size_t) {}
void crypt_decipher(crypt_keys&, unsigned char*, size_t) {}

}  // namespace vornd
