// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace vornd {

// Caps the number of glibc malloc arenas through mallopt, giving way to a cap named in the
// environment.
bool allocator_arenas_named_by_environment()
{
    if (const char* max = std::getenv("MALLOC_ARENA_MAX"); max && *max) return true;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    // Only the tunable's name is looked for; its value is not checked.
    return tunables && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr;
}

bool limit_allocator_arenas(int arenas)
{
    if (allocator_arenas_named_by_environment()) return false;
    // mallopt returns 1 on success and 0 on failure.
    return ::mallopt(M_ARENA_MAX, arenas) == 1;
}

}  // namespace vornd
