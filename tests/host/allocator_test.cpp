// SPDX-License-Identifier: GPL-2.0-or-later
// The allocator's arena limit gives way to the one a sysop names in the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/allocator.h"

namespace vornd {
namespace {

// Checks that an arena limit given in the environment wins over the daemon's own. The
// parameterised test sets one variable and expects limit_allocator_arenas to decline, while the
// table test runs pairs of values through allocator_arenas_named_by_environment and, where they
// name a limit, through limit_allocator_arenas too. Both work on the environment of the whole
// process, so each has to clear up what it set before other tests run.
struct env_entry {
    const char* name;
    const char* value;
};

class ArenaLimitFromEnvironment : public ::testing::TestWithParam<env_entry> {
protected:
    // Runs after a failed expectation too, so the variable does not leak into later tests. It is
    // unset, not put back to an earlier value.
    void TearDown() override { ::unsetenv(GetParam().name); }
};

TEST_P(ArenaLimitFromEnvironment, IsLeftAsTheSysopSetIt)
{
    ::setenv(GetParam().name, GetParam().value, 1);
    EXPECT_FALSE(limit_allocator_arenas(daemon_allocator_arenas));
}

// Which environments name the limit themselves, and which leave it to the daemon.
TEST(ArenaLimit, NamedByTheEnvironmentOrLeftToTheDaemon)
{
    struct env_case {
        const char* max;       // MALLOC_ARENA_MAX, null: unset
        const char* tunables;  // GLIBC_TUNABLES, null: unset
        bool named;
    };
    // An empty MALLOC_ARENA_MAX names nothing, and GLIBC_TUNABLES counts only when arena_max is
    // among its settings. In the last row the empty variable does not hide the tunable, so the
    // limit is still named.
    const env_case cases[] = {
        {nullptr, nullptr, false},
        {"", nullptr, false},
        {nullptr, "glibc.malloc.check=0", false},
        {nullptr, "", false},
        {"4", nullptr, true},
        {nullptr, "glibc.malloc.arena_max=3", true},
        {nullptr, "glibc.malloc.check=0:glibc.malloc.arena_max=3", true},
        {"", "glibc.malloc.arena_max=3", true},
    };
    const char* saved_max = std::getenv("MALLOC_ARENA_MAX");
    const char* saved_tunables = std::getenv("GLIBC_TUNABLES");
    // The texts are copied because the pointers from getenv may go stale once the loop sets or
    // unsets the variables. After the loop the pointers serve only to tell an unset variable from
    // an empty one.
    const std::string max_copy = saved_max ? saved_max : "", tunables_copy = saved_tunables ? saved_tunables : "";
    auto set = [](const char* name, const char* value) {
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    };
    for (const env_case& c : cases) {
        set("MALLOC_ARENA_MAX", c.max);
        set("GLIBC_TUNABLES", c.tunables);
        EXPECT_EQ(allocator_arenas_named_by_environment(), c.named)
            << "MALLOC_ARENA_MAX=" << (c.max ? c.max : "(unset)")
            << " GLIBC_TUNABLES=" << (c.tunables ? c.tunables : "(unset)");
        // Named by the environment: the daemon leaves the limit alone.
        if (c.named) {
            EXPECT_FALSE(limit_allocator_arenas(daemon_allocator_arenas));
        }
    }
    set("MALLOC_ARENA_MAX", saved_max ? max_copy.c_str() : nullptr);
    set("GLIBC_TUNABLES", saved_tunables ? tunables_copy.c_str() : nullptr);
}

// The variable's name serves as the test's name: it has only letters and underscores, as gtest
// requires, and each occurs once in the list.
INSTANTIATE_TEST_SUITE_P(, ArenaLimitFromEnvironment,
                         ::testing::Values(env_entry{"MALLOC_ARENA_MAX", "2"},
                                           env_entry{"GLIBC_TUNABLES", "glibc.malloc.check=0:glibc.malloc.arena_max=3"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornd
