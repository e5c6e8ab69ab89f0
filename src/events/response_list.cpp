// SPDX-License-Identifier: GPL-2.0-or-later
#include "events/response_list.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/text.h"
#include "host/errors.h"
#include "host/files.h"
#include "log/log.h"

namespace vornd {
namespace {

enum class line_read { line, too_long, end };

// Reads one line without its line end into `line`, holding at most max_path_length
// characters of it: a longer line is read to its end and reported as too long, so
// that its tail is never taken for a line of its own.
line_read read_line(std::FILE* in, std::string& line)
{
    line.clear();
    bool too_long = false;
    int c;
    while ((c = std::fgetc(in)) != EOF && c != '\n') {
        if (line.size() < max_path_length)
            line += static_cast<char>(c);
        else
            too_long = true;
    }
    if (c == EOF && line.empty() && !too_long) return line_read::end;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return too_long ? line_read::too_long : line_read::line;
}

char action_of(char predictor)
{
    switch (predictor) {
    case '+': return 0;
    case '=': return 'd';
    case '-': return 'a';
    default: return '?';
    }
}

}  // namespace

void parse_response(ftn_queue& queue, const std::string& response_path,
                    const ftn_address& remote, const config_set& cfg)
{
    unique_file in = open_stream(response_path, "r");
    if (!in) {
        write_log(1, "parse_response: %s: %s", response_path.c_str(), system_error_text(errno));
        return;
    }
    bool any = false;
    std::string line;
    for (line_read r; (r = read_line(in.get(), line)) != line_read::end;) {
        any = true;
        if (r == line_read::too_long) {
            write_log(1, "parse_response: line too long, ignored response file `%.40s...'",
                      line.c_str());
            continue;
        }
        size_t end = line.find_first_of(" \t\v\f");
        if (end != std::string::npos) line.erase(end);
        if (line.empty()) continue;
        std::string path = line.substr(1);
        write_log(4, "parse_response: add file `%s' to queue", path.c_str());
        if (path.empty()) continue;
        char action = action_of(line[0]);
        if (action == '?') {
            write_log(2, "parse_response: unknown predictor `%c', ignored response file `%s'",
                      line[0], path.c_str());
            continue;
        }
        queue_append(queue, path, remote, 'h', action, 0, cfg);
    }
    if (!any) write_log(3, "SRIF response file is empty");
}

}  // namespace vornd
