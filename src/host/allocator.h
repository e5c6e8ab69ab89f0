// SPDX-License-Identifier: GPL-2.0-or-later
// The allocator's process-wide settings, made at start-up before any thread starts.
#pragma once

namespace vornd {

// Arenas of the allocator the daemon keeps when the environment names none: with
// thousands of session threads, every arena the allocator adds holds freed blocks
// of its own, so more arenas cost memory without making sessions faster.
constexpr int daemon_allocator_arenas = 8;

// True when the environment names the arena limit itself: MALLOC_ARENA_MAX is set and
// not empty, or GLIBC_TUNABLES holds an arena tunable.
bool allocator_arenas_named_by_environment();

// Limits the allocator to `arenas` arenas, unless the environment names the limit
// (see above), which wins. True when the limit was set.
bool limit_allocator_arenas(int arenas);

}  // namespace vornd
