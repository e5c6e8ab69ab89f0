// SPDX-License-Identifier: GPL-2.0-or-later
// Flow files: text files of the outbound naming files to send, one per line. "^" sends
// and deletes, "#" sends and truncates, "~" marks a line already done, anything else
// sends and leaves the file. A done line gets "~" written over its first byte, in
// place, so that programs appending to the file at the same time lose nothing.
#pragma once
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace vornd {

struct ftrans_pair;

constexpr int max_flow_line = 259;

struct flow_line {
    std::string path;  // the file the line names
    char action = 0;   // 'd' for "^", 't' for "#", 0 otherwise
};

// The next line of the open flow file that still has work, or none at the end.
std::optional<flow_line> next_flow_line(std::FILE* flow);

// The path with every `ftrans` pair applied in order (from-text replaced by to-text,
// ignoring case); none when no pair is configured.
std::optional<std::string> map_file_name(const std::string& path,
                                         const std::vector<ftrans_pair>& ftrans);

}  // namespace vornd
