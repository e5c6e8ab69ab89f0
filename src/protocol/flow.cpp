// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/flow.h"

#include "common/text.h"
#include "config/config_set.h"

namespace vornd {

namespace {

bool is_blank(int c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Reads one line (without its line end) and cuts it to max_flow_line characters; the
// cut-off tail belongs to the same line. False at the end of the file or on an error.
bool read_line(std::FILE* f, std::string& line)
{
    line.clear();
    int c;
    bool any = false;
    while ((c = std::getc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (line.size() < static_cast<size_t>(max_flow_line)) line += static_cast<char>(c);
    }
    while (!line.empty() && is_blank(static_cast<unsigned char>(line.back()))) line.pop_back();
    return any;
}

}  // namespace

std::optional<flow_line> next_flow_line(std::FILE* flow)
{
    std::string line;
    while (read_line(flow, line)) {
        if (line.empty() || line[0] == '~') continue;
        flow_line out;
        if (line[0] == '#' || line[0] == '^') {
            out.action = line[0] == '#' ? 't' : 'd';
            out.path = line.substr(1);
        } else {
            out.path = line;
        }
        return out;
    }
    return std::nullopt;
}

std::optional<std::string> map_file_name(const std::string& path,
                                         const std::vector<ftrans_pair>& ftrans)
{
    if (ftrans.empty()) return std::nullopt;
    std::string mapped = path;
    for (const ftrans_pair& p : ftrans) mapped = replace_nocase(mapped, p.from, p.to);
    return mapped;
}

}  // namespace vornd
