// The allocator's arena limit gives way to the one a sysop names in the environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "host/allocator.h"

namespace vornd {
namespace {

struct env_entry {
    const char* name;
    const char* value;
};

class ArenaLimitFromEnvironment : public ::testing::TestWithParam<env_entry> {
protected:
    void TearDown() override { ::unsetenv(GetParam().name); }
};

TEST_P(ArenaLimitFromEnvironment, IsLeftAsTheSysopSetIt)
{
    ::setenv(GetParam().name, GetParam().value, 1);
    EXPECT_FALSE(limit_allocator_arenas(daemon_allocator_arenas));
}

INSTANTIATE_TEST_SUITE_P(, ArenaLimitFromEnvironment,
                         ::testing::Values(env_entry{"MALLOC_ARENA_MAX", "2"},
                                           env_entry{"GLIBC_TUNABLES", "glibc.malloc.check=0:glibc.malloc.arena_max=3"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornd
