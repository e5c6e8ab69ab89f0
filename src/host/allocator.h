// The allocator's process-wide settings, made at start-up before any thread starts.
#pragma once

namespace vornd {

// Arenas of the allocator the daemon keeps when the environment names none: with
// thousands of session threads, every arena the allocator adds holds freed blocks
// of its own, so more arenas cost memory without making sessions faster.
constexpr int daemon_allocator_arenas = 8;

// Limits the allocator to `arenas` arenas, unless MALLOC_ARENA_MAX or an arena
// tunable in GLIBC_TUNABLES is set, which wins. True when the limit was set.
bool limit_allocator_arenas(int arenas);

}  // namespace vornd
