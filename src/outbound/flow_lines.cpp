// SPDX-License-Identifier: GPL-2.0-or-later
#include "outbound/flow_lines.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "host/files.h"

namespace vornd {

// Reads a flow file through one reused getline buffer, filtering and trimming a copy of the line
// before the callback gets the path.
bool read_flow_lines(const std::string& flow_path,
                     const std::function<void(const std::string& listed)>& each) {
    unique_file file = open_stream(flow_path, "r");
    if (!file) return false;
    char* raw = nullptr;
    std::size_t cap = 0;
    ssize_t got;
    while ((got = ::getline(&raw, &cap, file.get())) >= 0) {
        // getline has consumed the whole line, so what lies past 261 characters is dropped, not
        // taken for another line.
        std::string line(raw, std::min<std::size_t>(static_cast<std::size_t>(got), 261));
        if (line.empty() || line[0] == '~' || line[0] == '$') continue;
        // The last line may have no line end.
        if (std::size_t end = line.find_first_of("\r\n"); end != std::string::npos) line.erase(end);
        // A line holding just "#" is empty after this and is not passed on.
        if (!line.empty() && (line[0] == '#' || line[0] == '^')) line.erase(0, 1);
        if (!line.empty()) each(line);
    }
    std::free(raw);
    return true;
}

}  // namespace vornd
