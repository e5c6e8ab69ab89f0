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

// Result of marking the lines of one file done.
struct flow_mark_result {
    bool matched = false;   // some line named the file
    bool has_work = false;  // some line is neither empty nor marked "~"
};

// Writes "~" over the first byte of every line that names `file` (plain, "^" or "#"
// form; nothing when `file` is empty) and tells whether work is left. Reads from the
// start; the caller keeps or restores the position. Errors are logged with `name`.
// With `write_marks` false it only looks: the result says whether a line names the file.
flow_mark_result mark_flow_lines(std::FILE* flow, const std::string& name,
                                 const std::string& file, bool write_marks = true);

}  // namespace vornd
