// SPDX-License-Identifier: GPL-2.0-or-later
#include "freq/file_index.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"
#include "common/unique_fd.h"
#include "freq/bounded_read.h"
#include "freq/replace_file.h"
#include "freq/servable.h"
#include "host/files.h"

namespace vornd::freq {
namespace {

// Builds the list of files in each public directory and keeps it as a text file between runs.
// current_index drives the rest: load_index brings back the saved state, each directory's recorded
// stamp is compared with a fresh one, list_public_dir replaces those that differ, and save_index
// writes the whole again. A changed_ns of -1 is the mark that ties these together: list_public_dir
// sets it when a listing may be out of date, and same_stamp then never matches. save_index and
// load_index share one line format, so a change to either needs the same change in the other.
constexpr const char* index_magic = "vornd-freq index 1";
// A saved index cut off at this size lacks its closing "end" line, so load_index refuses it
// instead of using part of it.
constexpr std::size_t max_index_size = std::size_t(1) << 30;

// Device and inode show that another directory now stands at the path; the time shows that entries
// were added, removed or renamed.
struct dir_stamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t changed_ns = -1;
};

// Takes the modification time in nanoseconds, so that two changes within one second can still
// differ. A path that is missing or no directory gives false.
bool stamp_of(const std::string& path, dir_stamp& out)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.changed_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

// The test for a negative recorded time comes first, so an entry marked for listing again fails
// here whatever the directory looks like now.
bool same_stamp(const indexed_dir& d, const dir_stamp& s)
{
    return d.changed_ns >= 0 && d.device == s.device && d.inode == s.inode &&
           d.changed_ns == s.changed_ns;
}

// closedir also closes the descriptor that fdopendir took over, which is why add_entries closes it
// itself only when fdopendir failed.
struct closedir_on_exit {
    DIR* dir;
    ~closedir_on_exit() { if (dir) ::closedir(dir); }
};

// Appends in the order the directory gives; the caller sorts. A directory that cannot be opened
// adds nothing.
void add_entries(const freq_config& cfg, std::size_t dir, indexed_dir& out)
{
    int fd = ::open(cfg.dirs[dir].path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    closedir_on_exit guard{::fdopendir(fd)};
    if (!guard.dir) {
        ::close(fd);
        return;
    }
    while (dirent* e = ::readdir(guard.dir)) {
        std::string name = e->d_name;
        if (!listable_name(name) || never_served(cfg, name)) continue;
        // A cheap filter that saves a stat for directories and devices. DT_UNKNOWN has to pass,
        // since some file systems do not fill in the type; the mode from fstatat decides then.
        if (e->d_type != DT_REG && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
        struct stat st;
        // Links are not followed here, so that a link shows up as one and has to go through
        // check_servable.
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            out.files.push_back({name, std::uint64_t(st.st_size), std::int64_t(st.st_mtime)});
        } else if (S_ISLNK(st.st_mode)) {
            // Recorded under the link's own name, but with the size and time check_servable gives,
            // since st describes the link itself.
            if (auto f = check_servable(cfg, dir, name))
                out.files.push_back({name, f->size, f->mtime});
        }
    }
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Reads `count` numbers, each followed by one blank, and gives the rest of the line.
bool split_numbers(std::string_view line, std::size_t count, std::int64_t* values,
                   std::string_view& rest)
{
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t blank = line.find(' ');
        // A blank at the start means an empty number, so two blanks in a row are refused.
        if (blank == std::string_view::npos || blank == 0) return false;
        std::string_view word = line.substr(0, blank);
        bool negative = word[0] == '-';
        if (negative) word.remove_prefix(1);
        if (word.empty() || word.size() > 19) return false;
        std::int64_t v = 0;
        for (char c : word) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        values[i] = negative ? -v : v;
        line.remove_prefix(blank + 1);
    }
    // What is left is passed on whole, blanks included. With count 2, "120 1700000000 A.ZIP" gives
    // 120, 1700000000 and "A.ZIP".
    rest = line;
    return true;
}

}  // namespace

std::string index_path(const freq_config& cfg) { return cfg.cache_dir + "/index"; }

std::string files_list_path(const freq_config& cfg) { return cfg.cache_dir + "/FILES.TXT"; }

indexed_dir list_public_dir(const freq_config& cfg, std::size_t dir)
{
    indexed_dir out;
    dir_stamp before;
    // Read before the first stamp, so that time spent on listing cannot make a recent change look
    // old.
    std::time_t started = std::time(nullptr);
    // Returns no files and the default changed_ns of -1, so the directory is tried again at the
    // next use.
    if (!stamp_of(cfg.dirs[dir].path, before)) return out;
    add_entries(cfg, dir, out);
    std::sort(out.files.begin(), out.files.end(), [](const indexed_file& a, const indexed_file& b) {
        int c = compare_nocase(a.name, b.name);
        // Names that differ only in case are ordered by their exact bytes, which keeps the order
        // the same from one listing to the next.
        return c != 0 ? c < 0 : a.name < b.name;
    });
    dir_stamp after;
    out.device = before.device;
    out.inode = before.inode;
    // Changed while listed, or so lately that a change in the same instant would not
    // show in its time: list it again next time.
    bool settled = stamp_of(cfg.dirs[dir].path, after) && after.changed_ns == before.changed_ns &&
                   before.changed_ns / 1000000000 < std::int64_t(started) - 1;
    // With the listing started at second 1000, a directory last changed in second 998 is settled
    // (998 < 999), while one changed in second 999 is stored as -1.
    out.changed_ns = settled ? before.changed_ns : -1;
    return out;
}

// Parses into a local index and moves it to out only at the end, so a refused file leaves out as
// it was.
bool load_index(const std::string& path, file_index& out)
{
    std::string text;
    if (!read_bounded(path, max_index_size, text)) return false;
    file_index index;
    std::string_view rest(text);
    bool first = true;
    bool ended = false;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) return false;  // cut short
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        std::int64_t v[4] = {};
        std::string_view tail;
        if (first) {
            if (line != index_magic) return false;
            first = false;
        } else if (starts_with(line, "fingerprint ")) {
            index.fingerprint = std::strtoull(std::string(line.substr(12)).c_str(), nullptr, 16);
        } else if (starts_with(line, "dir ")) {
            // split_numbers wants a blank after each number, so one is added for the last; the
            // tail must then be empty.
            std::string numbers = std::string(line.substr(4)) + " ";
            if (!split_numbers(numbers, 4, v, tail) || !tail.empty() || v[3] < 0) return false;
            index.dirs.push_back({std::uint64_t(v[0]), std::uint64_t(v[1]), v[2], {}});
            // The count only reserves room and is capped at 1048576, so a damaged number cannot
            // ask for a huge allocation.
            index.dirs.back().files.reserve(std::min<std::size_t>(std::size_t(v[3]), 1u << 20));
        } else if (starts_with(line, "f ")) {
            // A file line belongs to the latest "dir" line, so one that comes before any directory
            // is refused.
            if (index.dirs.empty() || !split_numbers(line.substr(2), 2, v, tail) || tail.empty())
                return false;
            index.dirs.back().files.push_back({std::string(tail), std::uint64_t(v[0]), v[1]});
        } else if (line == "end") {
            ended = true;
        } else {
            return false;
        }
    }
    if (!ended) return false;
    out = std::move(index);
    return true;
}

bool save_index(const std::string& path, const file_index& index)
{
    std::string text = std::string(index_magic) + "\n";
    // Holds only numbers and fixed words; names are appended to the text directly, so their length
    // does not matter here.
    char head[128];
    std::snprintf(head, sizeof head, "fingerprint %016" PRIx64 "\n", index.fingerprint);
    text += head;
    for (const indexed_dir& d : index.dirs) {
        std::snprintf(head, sizeof head, "dir %" PRIu64 " %" PRIu64 " %" PRId64 " %zu\n", d.device,
                      d.inode, d.changed_ns, d.files.size());
        text += head;
        for (const indexed_file& f : d.files) {
            std::snprintf(head, sizeof head, "f %" PRIu64 " %" PRId64 " ", f.size, f.mtime);
            text += head;
            text += f.name;
            text += '\n';
        }
    }
    text += "end\n";
    return replace_file(path, text);
}

file_index current_index(const freq_config& cfg, index_use& use)
{
    file_index index;
    // Directories are matched by position alone, so the index counts only for the same
    // configuration text and the same number of directories.
    bool loaded = load_index(index_path(cfg), index) && index.fingerprint == cfg.fingerprint &&
                  index.dirs.size() == cfg.dirs.size();
    if (!loaded) {
        // A loaded but unsuitable index may be in here. Fresh entries carry -1, which makes the
        // loop below list every directory.
        index = {};
        index.fingerprint = cfg.fingerprint;
        index.dirs.resize(cfg.dirs.size());
    }
    for (std::size_t i = 0; i < cfg.dirs.size(); ++i) {
        dir_stamp now;
        if (stamp_of(cfg.dirs[i].path, now) && same_stamp(index.dirs[i], now)) continue;
        index.dirs[i] = list_public_dir(cfg, i);
        ++use.listed;
    }
    // The order matters: the old FILES list is removed only once the new index is in place. If
    // saving fails, the index in memory is still returned.
    if (use.listed > 0 && make_path(cfg.cache_dir) == 0 && save_index(index_path(cfg), index)) {
        use.saved = true;
        ::unlink(files_list_path(cfg).c_str());
    }
    return index;
}

}  // namespace vornd::freq
