#include "outbound/busy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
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
#include "outbound/flag_owner.h"
#include "outbound/names.h"
#include "outbound/tree.h"
#include "runtime/threads.h"
#include "runtime/file_actions.h"

namespace vornd {

namespace {

// One flag this process holds. A free entry has no address and is reused.
struct held_flag {
    ftn_address address;
    char kind = 0;
    std::string path;   // the name it was made under, for an exit without configuration
    dev_t device = 0;   // the file made, told apart from a later one of the same name
    ino_t inode = 0;
    // Directories created only to hold this flag, deepest first: removed with it when
    // they are empty, so that addresses a peer merely names leave nothing behind.
    std::vector<std::string> made_dirs;
    bool free() const { return address.domain.empty(); }
    void release() {
        address = ftn_address{};
        address.point = -1;
        kind = 0;
        path.clear();
        device = 0;
        inode = 0;
        made_dirs.clear();
    }
};

// The table lives for the whole process and has a lock of its own, so that a session
// that outlives the shutdown sequence still finds a consistent table.
std::mutex table_mutex;
std::list<held_flag> held_flags;  // new entries at the front
// Written under the lock; read without it by the quick test of bsy_touch, which every
// turn of every session loop makes.
std::atomic<std::time_t> last_touch{0};

// The keeper thread touches the held flags on time while sessions wait on their peers
// and calls wait on their connects; it sleeps while no flag is held.
std::condition_variable keeper_wake;
bool keeper_running = false;
bool keeper_stop = false;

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

// Whether the file is a flag this process holds. Called with table_mutex held.
bool held_here(dev_t device, ino_t inode) {
    return std::any_of(held_flags.begin(), held_flags.end(), [&](const held_flag& flag) {
        return !flag.free() && flag.device == device && flag.inode == inode;
    });
}

bool path_held_here(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && held_here(st.st_dev, st.st_ino);
}

// A flag older than `kill-old-bsy` is stale: logged and deleted. Called with
// table_mutex held, for a flag this process does not hold.
bool remove_if_old(const std::string& path, const ftn_address& addr, const config_set& cfg) {
    file_info info;
    if (cfg.kill_old_bsy <= 0 || file_status(path, info) != 0 ||
        current_time() - info.mtime <= cfg.kill_old_bsy)
        return false;
    write_log(2, "found old %s file for %s", path.substr(path.size() - 4).c_str(),
              format_ftn_address(addr).c_str());
    return delete_file(path) == 0;
}

bool remove_if_ended(const std::string& path, const config_set& cfg) {
    return cfg.local_outbound && remove_flag_of_ended_process(path, held_here);
}

// Seconds between two touches: twice within `kill-old-bsy`, at least once a minute.
std::time_t touch_interval(const config_set& cfg) {
    if (cfg.kill_old_bsy <= 0) return 60;
    return std::clamp<std::time_t>(cfg.kill_old_bsy / 2, 1, 60);
}

// A clock set back makes the next touch due at once.
bool touch_due(std::time_t now, std::time_t interval) {
    return now < last_touch || now - last_touch >= interval;
}

bool any_flag_held() {
    return std::any_of(held_flags.begin(), held_flags.end(),
                       [](const held_flag& flag) { return !flag.free(); });
}

// Makes the flag and enters it in the table, with the directories made for it.
// Called with table_mutex held.
bool create_flag(const std::string& path, const ftn_address& addr, char kind,
                 std::vector<std::string>& made_dirs) {
    if (!write_pid_file(path, 5)) return false;
    held_flag* slot = nullptr;
    for (held_flag& flag : held_flags)
        if (flag.free()) { slot = &flag; break; }
    if (!slot) slot = &held_flags.emplace_front();
    slot->address = addr;
    slot->kind = kind;
    slot->path = path;
    slot->made_dirs = std::move(made_dirs);
    // The flag is not kept open: an open handle would only mark it, since a file
    // open here can still be deleted, and would cost a descriptor for each address
    // of every session. Its device and inode tell it from a later one of the name.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        slot->device = st.st_dev;
        slot->inode = st.st_ino;
    }
    keeper_wake.notify_all();
    return true;
}

}  // namespace

int bsy_add(const ftn_address& addr, char kind, const config_set& cfg, bsy_role role) {
    std::string path = flag_name(addr, kind, cfg);
    std::lock_guard<std::mutex> hold(table_mutex);
    if (path.empty()) return 0;
    std::vector<std::string> made = missing_parents(path, addr, cfg);
    make_parent_dirs(path);
    if (create_flag(path, addr, kind, made)) return 1;
    // The flag exists: one left by an ended process, or (answering) one past its age,
    // gives way once; a flag this process holds never does.
    if (file_exists(path) && !path_held_here(path)) {
        bool removed = remove_if_ended(path, cfg) ||
                       (role == bsy_role::answering && remove_if_old(path, addr, cfg));
        if (removed && create_flag(path, addr, kind, made)) return 1;
    }
    remove_made_dirs(made);
    return 0;
}

bool bsy_remove_stale(const std::string& path, const ftn_address& addr, const config_set& cfg) {
    std::lock_guard<std::mutex> hold(table_mutex);
    if (path_held_here(path)) return false;
    return remove_if_ended(path, cfg) || remove_if_old(path, addr, cfg);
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

void bsy_sweep_ended(const config_set& cfg) {
    if (!cfg.local_outbound) return;
    std::lock_guard<std::mutex> hold(table_mutex);
    for (const outbound_dir& dir : list_outbound_dirs(cfg)) {
        dir_reader listing(dir.path);
        dir_reader::entry entry;
        while (listing.ok() && listing.next(entry)) {
            ftn_address candidate;
            outbound_item item;
            if (outbound_entry(entry.name, dir.filter, cfg.aso, candidate, item) &&
                (item.type == outbound_item_type::busy_flag ||
                 item.type == outbound_item_type::call_flag))
                remove_flag_of_ended_process(join_path(dir.path, entry.name), held_here);
        }
    }
}

void bsy_touch(const config_set& cfg) {
    std::time_t now = current_time();
    if (!touch_due(now, touch_interval(cfg))) return;
    std::lock_guard<std::mutex> hold(table_mutex);
    if (!touch_due(now, touch_interval(cfg))) return;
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

std::condition_variable keeper_ended;

// The keeper's loop: sleeps until a flag is held, then touches on time until stopped.
void keep_flags_fresh() {
    for (;;) {
        std::time_t interval = 0;
        {
            ConfigRef cfg;  // held only briefly: a reload must not wait for the keeper
            if (cfg) interval = touch_interval(*cfg);
        }
        std::unique_lock<std::mutex> hold(table_mutex);
        if (keeper_stop) break;
        if (interval == 0 || !any_flag_held()) {
            keeper_wake.wait(hold);
            continue;
        }
        const std::time_t now = current_time();
        if (!touch_due(now, interval)) {
            keeper_wake.wait_for(hold, std::chrono::seconds(last_touch.load() + interval - now));
            continue;
        }
        hold.unlock();
        ConfigRef cfg;
        if (cfg) bsy_touch(*cfg);
    }
    std::lock_guard<std::mutex> hold(table_mutex);
    keeper_running = false;
    keeper_ended.notify_all();
}

// Ends the keeper, waiting a little for it to leave the table alone.
void stop_keeper() {
    std::unique_lock<std::mutex> hold(table_mutex);
    keeper_stop = true;
    keeper_wake.notify_all();
    keeper_ended.wait_for(hold, std::chrono::seconds(2), [] { return !keeper_running; });
}

// Removes every held flag; names come from `cfg`, or from the table without one.
void remove_all_flags(const config_set* cfg) {
    stop_keeper();
    {
        std::lock_guard<std::mutex> hold(table_mutex);
        for (held_flag& flag : held_flags) {
            if (flag.free()) continue;
            std::string path = cfg ? flag_name(flag.address, flag.kind, *cfg) : flag.path;
            if (!path.empty()) {
                delete_file(path);
                if (cfg && cfg->deletedirs && !cfg->aso && flag.address.point != 0)
                    remove_dir_quietly(parent_of(path));
                remove_made_dirs(flag.made_dirs);
            }
            flag.release();
        }
    }
    write_log(6, "bsy_remove_all: done");
    busy_flag_lock.close();
}

}  // namespace

bool bsy_start_keeper() {
    {
        std::lock_guard<std::mutex> hold(table_mutex);
        if (keeper_running) return !keeper_stop;  // a keeper that is stopping stays so
        keeper_stop = false;
        keeper_running = true;
    }
    if (branch([] { keep_flags_fresh(); }) >= 0) return true;
    std::lock_guard<std::mutex> hold(table_mutex);
    keeper_running = false;
    return false;
}

void bsy_remove_all(const config_set& cfg) { remove_all_flags(&cfg); }

void bsy_remove_all() {
    ConfigRef cfg;
    remove_all_flags(cfg.get());
}

}  // namespace vornd
