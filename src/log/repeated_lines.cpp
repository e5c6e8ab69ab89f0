// SPDX-License-Identifier: GPL-2.0-or-later
#include "log/repeated_lines.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "log/log.h"

namespace vornd {

// A kind is found by a linear search that compares the text, so equal literals at different
// addresses share one count, and a repeat returns before its arguments are formatted. The first
// line is cut to 1023 characters.
void repeated_lines::write(const char* kind, int level, const char* format, ...)
{
    for (entry& e : entries_) {
        if (std::strcmp(e.kind, kind) == 0) {
            ++e.more;
            return;
        }
    }
    entries_.push_back({kind, level, 0});
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    write_log(level, "%s", line);
}

void repeated_lines::write_counts()
{
    for (const entry& e : entries_)
        if (e.more > 0) write_log(e.level, "%s repeated %llu more times", e.kind, e.more);
    entries_.clear();
}

}  // namespace vornd
