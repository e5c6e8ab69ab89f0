// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/listing_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "common/unique_fd.h"
#include "host/dir_watch.h"

namespace vornd {

namespace {

constexpr uint32_t listing_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;

// Directories kept at most; beyond them a listing reads the disk.
constexpr size_t most_directories = 1024;

// What an entry is: a directory, a symbolic link (followed at each listing, as a
// listing from disk does) or anything else.
enum class entry_kind : char { directory, link, other };

using inode_key = std::pair<dev_t, ino_t>;

struct kept_directory {
    inode_key key;
    std::string path;  // as it was first listed, for following links
    std::map<std::string, entry_kind, std::less<>> entries;
};

struct listing_memory {
    std::shared_mutex lock;
    unique_fd notices;
    bool unusable = false;  // no notice queue could be had: always the disk
    std::unordered_map<int, kept_directory> by_watch;
    std::map<inode_key, int> watch_of;
};

listing_memory& memory()
{
    // Never destroyed: sessions may list while the exit routines run.
    static auto* m = new listing_memory;
    return *m;
}

std::atomic<long> listed_from_memory{0};
std::atomic<long> listed_from_disk{0};

entry_kind kind_of(const std::string& dir, std::string_view name, unsigned char d_type)
{
    if (d_type == DT_DIR) return entry_kind::directory;
    if (d_type == DT_LNK) return entry_kind::link;
    if (d_type != DT_UNKNOWN) return entry_kind::other;
    struct stat st {};
    std::string path = dir + "/" + std::string(name);
    if (::lstat(path.c_str(), &st) != 0) return entry_kind::other;
    if (S_ISDIR(st.st_mode)) return entry_kind::directory;
    return S_ISLNK(st.st_mode) ? entry_kind::link : entry_kind::other;
}

void forget_watch(listing_memory& m, int watch, bool remove_watch)
{
    auto it = m.by_watch.find(watch);
    if (it == m.by_watch.end()) return;
    m.watch_of.erase(it->second.key);
    m.by_watch.erase(it);
    if (remove_watch) ::inotify_rm_watch(m.notices.get(), watch);
}

void forget_everything(listing_memory& m)
{
    m.by_watch.clear();
    m.watch_of.clear();
    m.notices.reset();  // closing the queue ends every watch
}

void apply_notice(listing_memory& m, const inotify_event& ev)
{
    if (ev.mask & IN_Q_OVERFLOW) {
        forget_everything(m);
        return;
    }
    auto it = m.by_watch.find(ev.wd);
    if (it == m.by_watch.end()) return;
    const bool about_itself = ev.len == 0 || ev.name[0] == '\0';
    if (ev.mask & IN_IGNORED) {
        forget_watch(m, ev.wd, false);
        return;
    }
    if (about_itself) {
        if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_UNMOUNT))
            forget_watch(m, ev.wd, true);
        return;
    }
    std::string_view name(ev.name);
    kept_directory& dir = it->second;
    if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
        if (auto e = dir.entries.find(name); e != dir.entries.end()) dir.entries.erase(e);
    } else if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        entry_kind kind = (ev.mask & IN_ISDIR) ? entry_kind::directory
                                               : kind_of(dir.path, name, DT_UNKNOWN);
        dir.entries.insert_or_assign(std::string(name), kind);
    }
}

// Applies every queued notice. False when the queue cannot be read (everything is
// then forgotten).
void apply_notices(listing_memory& m)
{
    if (!m.notices) return;
    alignas(inotify_event) char buf[65536];
    for (;;) {
        ssize_t got = ::read(m.notices.get(), buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) forget_everything(m);
            return;
        }
        if (got == 0) return;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            apply_notice(m, *ev);
            if (!m.notices) return;
        }
    }
}

bool wanted(const std::function<bool(std::string_view)>& keep, std::string_view name)
{
    return !keep || keep(name);
}

void add_entry(std::vector<dir_reader::entry>& out, const std::string& dir, std::string name,
               entry_kind kind)
{
    dir_reader::entry e;
    e.is_directory = kind == entry_kind::directory ||
                     (kind == entry_kind::link && is_directory(dir + "/" + name));
    e.name = std::move(name);
    out.push_back(std::move(e));
}

// Reads the open directory `fd` (taken over) into `entries`. False (errno set) on a
// read error.
bool read_directory(int fd, const std::string& dir, std::map<std::string, entry_kind, std::less<>>& entries)
{
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int code = errno;
        ::close(fd);
        errno = code;
        return false;
    }
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        entries.emplace(std::string(name), kind_of(dir, name, e->d_type));
        errno = 0;
    }
    int code = errno;
    ::closedir(d);
    errno = code;
    return code == 0;
}

// Lists `dir` from disk, as dir_reader does.
bool list_from_disk(const std::string& dir, const std::function<bool(std::string_view)>& keep,
                    std::vector<dir_reader::entry>& out)
{
    listed_from_disk.fetch_add(1, std::memory_order_relaxed);
    dir_reader listing(dir);
    if (!listing.ok()) return false;
    dir_reader::entry entry;
    while (listing.next(entry))
        if (wanted(keep, entry.name)) {
            entry.inode = 0;
            out.push_back(std::move(entry));
        }
    return true;
}

bool walk_kept(listing_memory& m, const inode_key& key, const std::string& dir,
               const std::function<bool(std::string_view)>& keep, std::vector<dir_reader::entry>& out)
{
    std::vector<std::pair<std::string, entry_kind>> found;
    {
        std::shared_lock hold(m.lock);
        auto w = m.watch_of.find(key);
        if (w == m.watch_of.end()) return false;
        const kept_directory& kept = m.by_watch.at(w->second);
        for (const auto& [name, kind] : kept.entries)
            if (wanted(keep, name)) found.emplace_back(name, kind);
    }
    listed_from_memory.fetch_add(1, std::memory_order_relaxed);
    // Links are followed outside the lock: it takes a look at the disk.
    for (auto& [name, kind] : found) add_entry(out, dir, std::move(name), kind);
    return true;
}

// Opens the notice queue unless it is open; false when the system gives none.
bool open_queue(listing_memory& m)
{
    if (m.notices) return true;
    if (m.unusable) return false;
    m.notices.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!m.notices) m.unusable = true;
    return !m.unusable;
}

// Starts keeping `dir`, whose inode is `key`, under the exclusive lock: false when it
// cannot be kept (the caller lists the disk).
bool start_keeping(listing_memory& m, const std::string& dir, const inode_key& key)
{
    if (m.by_watch.size() >= most_directories) return false;
    std::string fs_name;
    if (!reports_others_changes(dir, fs_name)) return false;
    if (!open_queue(m)) return false;
    int watch = ::inotify_add_watch(m.notices.get(), dir.c_str(), listing_events);
    if (watch < 0) return false;
    // The watch holds the directory the path named when it was added; the listing
    // must be of that one.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || inode_key{st.st_dev, st.st_ino} != key ||
        m.by_watch.count(watch)) {
        if (fd >= 0) ::close(fd);
        if (!m.by_watch.count(watch)) ::inotify_rm_watch(m.notices.get(), watch);
        return false;
    }
    kept_directory kept;
    kept.key = key;
    kept.path = dir;
    if (!read_directory(fd, dir, kept.entries)) {
        ::inotify_rm_watch(m.notices.get(), watch);
        return false;
    }
    m.watch_of[key] = watch;
    m.by_watch.emplace(watch, std::move(kept));
    listed_from_disk.fetch_add(1, std::memory_order_relaxed);
    return true;
}

}  // namespace

bool list_directory_cached(const std::string& dir,
                           const std::function<bool(std::string_view name)>& keep,
                           std::vector<dir_reader::entry>& out)
{
    listing_memory& m = memory();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return list_from_disk(dir, keep, out);
    const inode_key key{st.st_dev, st.st_ino};
    {
        std::unique_lock hold(m.lock);
        if (m.unusable) {
            hold.unlock();
            return list_from_disk(dir, keep, out);
        }
        apply_notices(m);
        if (!m.watch_of.count(key) && !start_keeping(m, dir, key)) {
            hold.unlock();
            return list_from_disk(dir, keep, out);
        }
    }
    // Forgotten in between (a notice another listing applied): the disk.
    if (walk_kept(m, key, dir, keep, out)) return true;
    return list_from_disk(dir, keep, out);
}

bool open_listing_notices()
{
    listing_memory& m = memory();
    std::unique_lock hold(m.lock);
    return open_queue(m);
}

listing_cache_figures listing_cache_counts()
{
    return {listed_from_memory.load(std::memory_order_relaxed),
            listed_from_disk.load(std::memory_order_relaxed)};
}

}  // namespace vornd
