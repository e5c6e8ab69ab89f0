// SPDX-License-Identifier: GPL-2.0-or-later
// Pseudo-random test data: the same bytes for the same seed, different for every seed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace vornd::test {

inline std::string random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::string data(size, '\0');
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(&data[i], &v, 8);
    }
    for (; i < size; ++i) data[i] = static_cast<char>(rng() & 0xFF);
    return data;
}

}  // namespace vornd::test
