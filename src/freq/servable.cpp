// SPDX-License-Identifier: GPL-2.0-or-later
#include "freq/servable.h"

#include <climits>
#include <tuple>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace vornd::freq {
namespace {

// Decides whether a name in a public directory may be sent and finds the path, size and time to
// send it by. check_servable tests the name, then looks at the entry without following it; a
// symbolic link goes through link_target, which maps the resolved path back to a configured
// directory. Links and plain files end in the same open and status check, so size and time
// describe the opened file, not the earlier look. Every refusal gives the same empty result,
// without a reason.
unique_fd open_dir(const std::string& path)
{
    return unique_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The public directory and name a link in `dir` leads to, or none when it leaves them.
std::optional<std::pair<std::size_t, std::string>> link_target(const freq_config& cfg,
                                                               std::size_t dir,
                                                               const std::string& name)
{
    char buf[PATH_MAX];
    std::string link = cfg.dirs[dir].path + "/" + name;
    // Resolves the whole chain of links, those in the directory's path included. It fails when the
    // target does not exist.
    if (!::realpath(link.c_str(), buf)) return std::nullopt;
    std::string target(buf);
    std::size_t slash = target.rfind('/');
    // A file directly under "/" would leave an empty directory part.
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    // "/srv/pub/a.zip" is split into "/srv/pub", looked up here, and "a.zip", checked below.
    auto target_dir = find_public_dir(cfg, target.substr(0, slash));
    if (!target_dir) return std::nullopt;
    // Only the way from a searched directory to a hidden one is barred; a link in a hidden
    // directory may lead to either kind.
    if (cfg.dirs[dir].searched && !cfg.dirs[*target_dir].searched) return std::nullopt;
    std::string base = target.substr(slash + 1);
    // The caller checked only the link's own name, so the target's needs the same tests.
    if (!listable_name(base) || never_served(cfg, base)) return std::nullopt;
    return std::make_pair(*target_dir, base);
}

}  // namespace

bool listable_name(const std::string& name)
{
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        // The space is refused along with the control characters; bytes from 0x80 up pass.
        if (u <= 0x20 || u == 0x7f || c == '/') return false;
    }
    return true;
}

std::optional<servable_file> check_servable(const freq_config& cfg, std::size_t dir,
                                            const std::string& name)
{
    // The range test comes first because `dir` indexes cfg.dirs from here on.
    if (dir >= cfg.dirs.size() || !listable_name(name) || never_served(cfg, name))
        return std::nullopt;
    unique_fd dfd = open_dir(cfg.dirs[dir].path);
    if (!dfd) return std::nullopt;
    struct stat st;
    if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    std::size_t file_dir = dir;
    std::string file_name = name;
    if (S_ISLNK(st.st_mode)) {
        auto target = link_target(cfg, dir, name);
        if (!target) return std::nullopt;
        std::tie(file_dir, file_name) = *target;
        // A link within the same directory keeps the descriptor already open.
        if (file_dir != dir) dfd = open_dir(cfg.dirs[file_dir].path);
        if (!dfd) return std::nullopt;
    } else if (!S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    // Should the entry have become a link since it was looked at, O_NOFOLLOW makes this fail.
    // O_NONBLOCK keeps a FIFO without a writer from holding up the open.
    unique_fd fd(::openat(dfd.get(), file_name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // Overwrites `st`, which for a link still described the link.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return servable_file{cfg.dirs[file_dir].path + "/" + file_name,
                         static_cast<std::uint64_t>(st.st_size),
                         static_cast<std::int64_t>(st.st_mtime)};
}

}  // namespace vornd::freq
