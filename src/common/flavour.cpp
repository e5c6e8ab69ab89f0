// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/flavour.h"

#include <cstring>

namespace vornd {

int flavour_rank(char flavour) {
    // strchr also finds the closing zero of flavour_order, at index 12, so zero is kept out and
    // takes the fallback instead.
    if (flavour != 0)
        if (const char* p = std::strchr(flavour_order, flavour)) return static_cast<int>(p - flavour_order);
    // That is 12, one past the last letter, so a known flavour beats none in better_flavour.
    return static_cast<int>(sizeof flavour_order - 1);
}

char better_flavour(char held, char candidate) {
    return flavour_rank(candidate) < flavour_rank(held) ? candidate : held;
}

}  // namespace vornd
