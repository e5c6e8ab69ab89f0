#include "protocol/flow.h"

#include <unistd.h>

#include <cerrno>

#include "common/text.h"
#include "config/config_set.h"
#include "host/errors.h"
#include "log/log.h"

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

bool names_file(const std::string& line, const std::string& file)
{
    if (line == file) return true;
    return (line[0] == '^' || line[0] == '#') && line.compare(1, std::string::npos, file) == 0;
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

flow_mark_result mark_flow_lines(std::FILE* flow, const std::string& name,
                                 const std::string& file, bool write_marks)
{
    flow_mark_result result;
    if (std::fseek(flow, 0, SEEK_SET) != 0) {
        write_log(1, "remove_from_spool: fseek(%s): %s", name.c_str(),
                  system_error_text(errno));
        result.has_work = true;  // unknown: keep the flow file
        return result;
    }
    std::string line;
    bool marked = false;
    for (;;) {
        off_t start = ftello(flow);
        if (!read_line(flow, line)) {
            if (std::ferror(flow)) {
                write_log(1, "remove_from_spool: fgets(%s): %s", name.c_str(),
                          system_error_text(errno));
                result.has_work = true;
            }
            break;
        }
        if (line.empty()) continue;
        if (!file.empty() && names_file(line, file)) {
            result.matched = true;
            if (!write_marks) continue;
            off_t end = ftello(flow);
            if (fseeko(flow, start, SEEK_SET) != 0) {
                write_log(1, "remove_from_spool: fseek(%s): %s", name.c_str(),
                          system_error_text(errno));
                result.has_work = true;
                break;
            }
            if (std::fputc('~', flow) == EOF || std::fflush(flow) != 0) {
                write_log(1, "remove_from_spool: fputc(%s): %s", name.c_str(),
                          system_error_text(errno));
                result.has_work = true;
            } else {
                marked = true;
            }
            if (fseeko(flow, end, SEEK_SET) != 0) {
                write_log(1, "remove_from_spool: fseek(%s): %s", name.c_str(),
                          system_error_text(errno));
                result.has_work = true;
                break;
            }
            continue;
        }
        if (line[0] != '~') result.has_work = true;
    }
    // The mark must be on disk before the file it names is deleted or truncated.
    if (marked) ::fdatasync(fileno(flow));
    return result;
}

}  // namespace vornd
