#include "outbound/busy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "host/files.h"
#include "common/text.h"
#include "config/config_set.h"
#include "host/errors.h"
#include "log/log.h"
#include "outbound/layout.h"
#include "runtime/threads.h"

namespace vornd {

namespace {

// One flag this process holds. A free entry has no address and is reused.
struct held_flag {
    ftn_address address;
    char kind = 0;
    unique_fd handle;   // opened for reading when the flag was made
    std::string path;   // the name it was made under, for an exit without configuration
    // Directories created only to hold this flag, deepest first: removed with it when
    // they are empty, so that addresses a peer merely names leave nothing behind.
    std::vector<std::string> made_dirs;
    bool free() const { return address.domain.empty(); }
    void release() {
        address = ftn_address{};
        address.point = -1;
        kind = 0;
        path.clear();
        made_dirs.clear();
    }
};

// The table lives for the whole process and has a lock of its own, so that a session
// that outlives the shutdown sequence still finds a consistent table.
std::mutex table_mutex;
std::list<held_flag> held_flags;  // new entries at the front
std::time_t last_touch = 0;

const char* extension_of(char kind) { return kind == 'c' ? ".csy" : ".bsy"; }

std::string flag_name(const ftn_address& addr, char kind, const config_set& cfg) {
    std::string name = outbound_name(addr, cfg);
    if (name.empty()) return name;
    return cut_text(name + extension_of(kind), max_path_length);
}

void make_parent_dirs(const std::string& path) {
    if (make_parent_path(path) != 0)
        write_log(1, "mkpath('%s'): %s", path.c_str(), system_error_text(errno));
}

void close_handle(held_flag& flag, const std::string& path) {
    if (!flag.handle) return;
    int fd = flag.handle.release();
    if (::close(fd) != 0)
        write_log(2, "Can't close %s (handle %d): %s!", path.c_str(), fd, system_error_text(errno));
}

// The part of a path before its last separator.
std::string parent_of(const std::string& path) {
    auto sep = last_separator(path);
    return sep ? path.substr(0, *sep) : std::string();
}

void remove_dir_quietly(const std::string& dir) {
    if (!dir.empty()) ::rmdir(dir.c_str());
}

// The directories below the domain's outbound on the way to the flag `path` (zone and
// point directories) that do not exist yet, deepest first. The domain's outbound
// itself, and what holds it, are never among them.
std::vector<std::string> missing_parents(const std::string& path, const ftn_address& addr,
                                         const config_set& cfg) {
    const domain_entry* domain = find_domain(addr.domain, cfg.domains);
    if (domain && domain->is_alias()) domain = find_domain(domain->alias_for, cfg.domains);
    if (!domain) return {};
    const std::string& top = domain->outbound_dir;
    const std::string root = top + "/" + domain->outbound_base;
    std::vector<std::string> missing;
    for (std::string dir = parent_of(path); dir.size() > top.size() && dir != root && !file_exists(dir);
         dir = parent_of(dir))
        missing.push_back(dir);
    return missing;
}

// Removes those of `dirs` (deepest first) that are empty; a directory something else
// has come to use stays.
void remove_made_dirs(const std::vector<std::string>& dirs) {
    for (const std::string& dir : dirs) remove_dir_quietly(dir);
}

}  // namespace

int bsy_add(const ftn_address& addr, char kind, const config_set& cfg) {
    std::string path = flag_name(addr, kind, cfg);
    std::lock_guard<std::mutex> hold(table_mutex);
    if (path.empty()) return 0;
    std::vector<std::string> made = missing_parents(path, addr, cfg);
    make_parent_dirs(path);
    if (!write_pid_file(path, 5)) {
        remove_made_dirs(made);
        return 0;
    }

    held_flag* slot = nullptr;
    for (held_flag& flag : held_flags)
        if (flag.free()) { slot = &flag; break; }
    if (!slot) slot = &held_flags.emplace_front();
    slot->address = addr;
    slot->kind = kind;
    slot->path = path;
    slot->made_dirs = std::move(made);
    slot->handle = open_file(path, O_RDONLY);
    if (!slot->handle) write_log(2, "Can't open %s: %s!", path.c_str(), system_error_text(errno));
    return 1;
}

int bsy_test(const ftn_address& addr, char kind, const config_set& cfg) {
    std::string path = flag_name(addr, kind, cfg);
    if (path.empty()) return 0;
    make_parent_dirs(path);
    return file_exists(path) ? 0 : 1;
}

void bsy_remove(const ftn_address& addr, char kind, const config_set& cfg) {
    std::string path = flag_name(addr, kind, cfg);
    if (path.empty()) return;
    std::lock_guard<std::mutex> hold(table_mutex);
    for (held_flag& flag : held_flags) {
        if (flag.free() || flag.kind != kind || compare_ftn_address(flag.address, addr) != 0)
            continue;
        close_handle(flag, path);
        delete_file(path);
        // Only the normal layout has point and zone directories; in the 4D layout the
        // directory above a flag is the domain's outbound itself.
        if (cfg.deletedirs && !cfg.aso) {
            std::string dir = path;
            if (addr.point != 0) {
                dir = parent_of(dir);
                remove_dir_quietly(dir);
            }
            const domain_entry* domain = find_domain(addr.domain, cfg.domains);
            if (domain && addr.zone != domain->default_zone) remove_dir_quietly(parent_of(dir));
        }
        remove_made_dirs(flag.made_dirs);
        flag.release();
        return;
    }
}

void bsy_touch(const config_set& cfg) {
    std::lock_guard<std::mutex> hold(table_mutex);
    std::time_t now = current_time();
    if (now - last_touch <= 60) return;
    for (const held_flag& flag : held_flags) {
        if (flag.free()) continue;
        std::string path = flag_name(flag.address, flag.kind, cfg);
        if (path.empty()) continue;
        if (set_file_time(path, now) != 0)
            write_log(1, "touch %s: %s", path.c_str(), system_error_text(errno));
        else
            write_log(6, "touched %s", path.c_str());
    }
    last_touch = now;
}

namespace {

// Removes every held flag; names come from `cfg`, or from the table without one.
void remove_all_flags(const config_set* cfg) {
    {
        std::lock_guard<std::mutex> hold(table_mutex);
        for (held_flag& flag : held_flags) {
            if (flag.free()) continue;
            std::string path = cfg ? flag_name(flag.address, flag.kind, *cfg) : flag.path;
            if (!path.empty()) {
                close_handle(flag, path);
                delete_file(path);
                if (cfg && cfg->deletedirs && !cfg->aso && flag.address.point != 0)
                    remove_dir_quietly(parent_of(path));
                remove_made_dirs(flag.made_dirs);
            }
            flag.handle.reset();
            flag.release();
        }
    }
    write_log(6, "bsy_remove_all: done");
    busy_flag_lock.close();
}

}  // namespace

void bsy_remove_all(const config_set& cfg) { remove_all_flags(&cfg); }

void bsy_remove_all() {
    ConfigRef cfg;
    remove_all_flags(cfg.get());
}

}  // namespace vornd
