// The scratch tree of a fuzz target: one directory under $TMPDIR for the whole run,
// made the working directory so that relative names in the input stay inside it, and
// an environment with nothing in it but a harmless variable, so that references in
// the input cannot name paths elsewhere either.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_tree.h"

namespace vornd::fuzz {

inline test::temp_tree& scratch()
{
    static test::temp_tree tree;
    return tree;
}

// The console log level of the targets: FUZZ_LOG_LEVEL when it was set, else 0.
inline int& log_level()
{
    static int level = 0;
    return level;
}

// Call from LLVMFuzzerInitialize.
inline void enter_scratch()
{
    if (const char* level = ::getenv("FUZZ_LOG_LEVEL")) log_level() = std::atoi(level);
    const std::string& root = scratch().root();
    if (::chdir(root.c_str()) != 0) __builtin_trap();
    ::clearenv();
    ::setenv("FUZZ", "value", 1);
    ::setenv("TMPDIR", root.c_str(), 1);
}

// Removes everything below `rel` (the directory itself stays).
inline void empty_directory(const std::string& rel)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(scratch().path(rel), ec))
        std::filesystem::remove_all(entry.path(), ec);
}

// Inputs that name paths beyond the scratch tree: every name with a "/" in it, so
// only plain names inside the working directory remain.
inline bool leaves_scratch(std::string_view text)
{
    return text.find('/') != std::string_view::npos;
}

}  // namespace vornd::fuzz
