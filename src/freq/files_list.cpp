// SPDX-License-Identifier: GPL-2.0-or-later
#include "freq/files_list.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>

#include "freq/replace_file.h"
#include "host/files.h"

namespace vornd::freq {
namespace {

// Turns the index into the text a remote reads and keeps a copy on disk. cached_files_list hands
// out the existing copy or has files_list_text make one, using this function for the section
// titles. Only the last part of a path is shown, so "/srv/ftn/pub" becomes "pub", and the root,
// whose last part is empty, stays "/".
std::string heading(const std::string& dir)
{
    std::size_t slash = dir.rfind('/');
    std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
    return name.empty() ? "/" : name;
}

}  // namespace

std::string files_list_text(const freq_config& cfg, const file_index& index)
{
    std::string text = "Files available for request\r\n";
    char line[512];
    for (std::size_t d = 0; d < cfg.dirs.size() && d < index.dirs.size(); ++d) {
        if (!cfg.dirs[d].searched) continue;
        text += "\r\n" + heading(cfg.dirs[d].path) + "\r\n\r\n";
        for (const indexed_file& f : index.dirs[d].files) {
            std::time_t when = f.mtime;
            std::tm tm{};
            ::gmtime_r(&when, &tm);
            std::snprintf(line, sizeof line, "%-24s %12" PRIu64 "  %04d-%02d-%02d\r\n",
                          f.name.c_str(), f.size, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
            text += line;
        }
    }
    bool any_magic = false;
    for (const magic_name& m : cfg.magic) {
        // A name that needs a password is left out, so the list does not reveal that it exists.
        if (!m.password.empty()) continue;
        if (!any_magic) text += "\r\nMagic names\r\n\r\n";
        any_magic = true;
        text += m.name + "\r\n";
    }
    return text;
}

std::optional<std::string> cached_files_list(const freq_config& cfg, const file_index& index)
{
    std::string path = files_list_path(cfg);
    struct stat st;
    // Only the file's presence is tested, not whether it matches index, so current_index has to
    // run first to remove an outdated list.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    if (make_path(cfg.cache_dir) != 0) return std::nullopt;
    if (!replace_file(path, files_list_text(cfg, index))) return std::nullopt;
    return path;
}

}  // namespace vornd::freq
