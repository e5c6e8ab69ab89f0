// SPDX-License-Identifier: GPL-2.0-or-later
// The scratch tree of a fuzz target: one directory under $TMPDIR for the whole run,
// made the working directory so that relative names in the input stay inside it, and
// an environment with nothing in it but a harmless variable, so that references in
// the input cannot name paths elsewhere either.
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// True when FUZZ_CHECK_RESET was set: a target that puts its scratch tree back after
// each input then also checks the whole tree (tools/fuzz sets it for the replay of the
// kept inputs, so that a clean-up that misses something fails there).
inline bool& check_reset()
{
    static bool on = false;
    return on;
}

// Call from LLVMFuzzerInitialize.
inline void enter_scratch()
{
    if (const char* level = ::getenv("FUZZ_LOG_LEVEL")) log_level() = std::atoi(level);
    check_reset() = ::getenv("FUZZ_CHECK_RESET") != nullptr;
    const std::string& root = scratch().root();
    if (::chdir(root.c_str()) != 0) __builtin_trap();
    ::clearenv();
    ::setenv("FUZZ", "value", 1);
    ::setenv("TMPDIR", root.c_str(), 1);
}

// Writes `content` as the file `rel` of the tree (its directory exists): a plain
// open and write, cheaper per input than temp_tree::write.
inline void put_file(const std::string& rel, std::string_view content)
{
    int fd = ::open(scratch().path(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) __builtin_trap();
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) __builtin_trap();
    ::close(fd);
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

// Cuts an input at its "\0\0" marks into `count` parts: the last takes the rest, and
// parts the input does not reach are empty.
inline std::vector<std::string> split_input(std::string_view input, std::size_t count)
{
    std::vector<std::string> parts;
    while (parts.size() + 1 < count) {
        std::size_t cut = input.find(std::string_view("\0\0", 2));
        if (cut == std::string_view::npos) break;
        parts.emplace_back(input.substr(0, cut));
        input.remove_prefix(cut + 2);
    }
    parts.emplace_back(input);
    parts.resize(count);
    return parts;
}

// The lines a configuration cannot do without, with the domain "fidonet" (zone 2) at
// `outbound`, the main address 2:5020/999 and the inbound `inbound`.
inline std::string config_head(const std::string& outbound, const std::string& inbound)
{
    return "sysname \"Fuzz Node\"\nsysop Fuzz\nlocation Nowhere\nnodeinfo TCP,IP\n"
           "domain fidonet " + outbound + " 2\n"
           "address 2:5020/999 2:5020/999.1\n"
           "inbound " + inbound + "\n";
}

}  // namespace vornd::fuzz
