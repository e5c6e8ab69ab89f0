// SPDX-License-Identifier: GPL-2.0-or-later
#include "outbound/busy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "common/annotated_mutex.h"
#include "common/clock.h"
#include "host/files.h"
#include "common/text.h"
#include "config/config_set.h"
#include "host/errors.h"
#include "log/log.h"
#include "outbound/flag_owner.h"
#include "outbound/held_flags.h"
#include "outbound/names.h"
#include "outbound/tree.h"
#include "runtime/threads.h"
#include "runtime/file_actions.h"

namespace vornd {

namespace {

// Read without a lock by the quick test of bsy_touch, which every turn of every session
// loop makes; set by the one thread that takes a touch on.
std::atomic<std::time_t> last_touch{0};

// The keeper thread touches the held flags on time while sessions wait on their peers
// and calls wait on their connects; it sleeps while no flag is held. Its state has a
// mutex of its own, so that it never holds up the table.
struct keeper_state {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    bool running = false;
    bool stop = false;
};

keeper_state& keeper() {
    static auto* k = new keeper_state;  // never destroyed, as the table
    return *k;
}

void wake_keeper() {
    std::lock_guard hold(keeper().mutex);
    keeper().wake.notify_all();
}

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
// point directories), deepest first. The domain's outbound itself, and what holds it,
// are never among them.
std::vector<std::string> dirs_below_outbound(const std::string& path, const ftn_address& addr,
                                             const config_set& cfg) {
    const domain_entry* domain = find_domain(addr.domain, cfg.domains);
    if (domain && domain->is_alias()) domain = find_domain(domain->alias_for, cfg.domains);
    if (!domain) return {};
    const std::string& top = domain->outbound_dir;
    const std::string root = top + "/" + domain->outbound_base;
    std::vector<std::string> dirs;
    for (std::string dir = parent_of(path); dir.size() > top.size() && dir != root; dir = parent_of(dir))
        dirs.push_back(dir);
    return dirs;
}

// Those of them that do not exist yet: made for the flag.
std::vector<std::string> missing_parents(const std::vector<std::string>& dirs) {
    std::vector<std::string> missing;
    for (const std::string& dir : dirs) {
        if (file_exists(dir)) break;
        missing.push_back(dir);
    }
    return missing;
}

// The lock that orders making a flag in a zone or point directory with removing that
// directory: held shared while the directories are made and the flag is created in
// them, exclusively while a release removes them. Keyed by the outermost directory a
// release may remove; a flag in the domain's outbound itself needs none.
using dir_share = std::shared_lock<std::shared_mutex>;
using dir_removal = std::unique_lock<std::shared_mutex>;

dir_share share_dirs(const std::string& removable) {
    return removable.empty() ? dir_share() : dir_share(flag_dir_lock(removable));
}

dir_removal remove_dirs(const std::string& removable) {
    return removable.empty() ? dir_removal() : dir_removal(flag_dir_lock(removable));
}

// Removes those of `dirs` (deepest first) that are empty; a directory something else
// has come to use stays.
void remove_made_dirs(const std::vector<std::string>& dirs) {
    for (const std::string& dir : dirs) remove_dir_quietly(dir);
}

bool path_held_here(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && holds_flag_file(st.st_dev, st.st_ino);
}

// A flag older than `kill-old-bsy` is stale: logged and deleted. Called under the
// flag's path lock, for a flag this process does not hold.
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
    return cfg.local_outbound && remove_flag_of_ended_process(path, holds_flag_file);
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

// Makes the flag and enters it in the table, with the directories made for it.
// Called under the flag's path lock and its directories' share.
bool create_flag(const std::string& path, const ftn_address& addr, char kind,
                 std::vector<std::string>& made_dirs, const std::string& removable) {
    bool made = write_pid_file(path, 5);
    if (!made) return false;
    held_flag flag;
    flag.address = addr;
    flag.kind = kind;
    flag.path = path;
    flag.made_dirs = std::move(made_dirs);
    flag.removable_dir = removable;
    // The flag is not kept open: an open handle would only mark it, since a file
    // open here can still be deleted, and would cost a descriptor for each address
    // of every session. Its device and inode tell it from a later one of the name.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        flag.device = st.st_dev;
        flag.inode = st.st_ino;
    }
    if (enter_held_flag(std::move(flag))) wake_keeper();
    return true;
}

// Deletes a flag taken out of the table, under its path lock: the file, the point and
// zone directories with `deletedirs`, and the directories made for it.
void delete_flag(held_flag& flag, const config_set& cfg) {
    delete_file(flag.path);
    dir_removal removing = remove_dirs(flag.removable_dir);
    // Only the normal layout has point and zone directories; in the 4D layout the
    // directory above a flag is the domain's outbound itself.
    if (cfg.deletedirs && !cfg.aso) {
        std::string dir = flag.path;
        if (flag.address.point != 0) {
            dir = parent_of(dir);
            remove_dir_quietly(dir);
        }
        const domain_entry* domain = find_domain(flag.address.domain, cfg.domains);
        if (domain && flag.address.zone != domain->default_zone) remove_dir_quietly(parent_of(dir));
    }
    remove_made_dirs(flag.made_dirs);
}

}  // namespace

int bsy_add(const ftn_address& addr, char kind, const config_set& cfg, bsy_role role) {
    std::string path = flag_name(addr, kind, cfg);
    if (path.empty()) return 0;
    auto hold = lock_flag_path(path);
    const std::vector<std::string> dirs = dirs_below_outbound(path, addr, cfg);
    const std::string removable = dirs.empty() ? std::string() : dirs.back();
    {
        dir_share sharing = share_dirs(removable);
        std::vector<std::string> made = missing_parents(dirs);
        make_parent_dirs(path);
        if (create_flag(path, addr, kind, made, removable)) return 1;
        // The flag exists: one left by an ended process, or (answering) one past its
        // age, gives way once; a flag this process holds never does.
        bool removed = false;
        if (file_exists(path) && !path_held_here(path)) {
            removed = remove_if_ended(path, cfg) ||
                      (role == bsy_role::answering && remove_if_old(path, addr, cfg));
            if (removed && create_flag(path, addr, kind, made, removable)) return 1;
        }
        if (made.empty()) return 0;
        sharing.unlock();
        dir_removal removing = remove_dirs(removable);
        remove_made_dirs(made);
    }
    return 0;
}

namespace {

// The flags already reported, by device, inode and the process they name (an inode
// is soon given to the next file); forgotten all at once when many (a flag logged
// twice then is the cost).
constexpr std::size_t max_reported_flags = 4096;
using reported_flag = std::tuple<dev_t, ino_t, std::string>;

struct reported_table {
    annotated_mutex lock;
    std::set<reported_flag> flags GUARDED_BY(lock);
};

reported_table& reported_flags() {
    static auto* reported = new reported_table;  // never destroyed
    return *reported;
}

}  // namespace

void bsy_report_held(const std::string& path, const ftn_address& addr) {
    auto hold = lock_flag_path(path);
    if (path_held_here(path)) return;
    std::string owner;
    dev_t device = 0;
    ino_t inode = 0;
    if (!read_flag_owner(path, owner, device, inode)) return;
    {
        reported_table& t = reported_flags();
        mutex_hold guard(t.lock);
        if (t.flags.size() >= max_reported_flags) t.flags.clear();
        if (!t.flags.insert({device, inode, owner}).second) return;
    }
    write_log(4, "%s is busy: %s held by process %s", format_ftn_address(addr).c_str(), path.c_str(),
              owner.c_str());
}

bool bsy_remove_stale(const std::string& path, const ftn_address& addr, const config_set& cfg) {
    auto hold = lock_flag_path(path);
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
    // A flag that was never taken costs one look-up. The path lock comes before the
    // table: no other thread here judges the file while it goes.
    std::optional<std::string> path = held_flag_path(addr, kind);
    if (!path) return;
    auto hold = lock_flag_path(*path);
    std::optional<held_flag> flag = take_held_flag(addr, kind, *path);
    if (flag) delete_flag(*flag, cfg);
}

void bsy_sweep_ended(const config_set& cfg) {
    if (!cfg.local_outbound) return;
    for (const outbound_dir& dir : list_outbound_dirs(cfg)) {
        dir_reader listing(dir.path);
        dir_reader::entry entry;
        while (listing.ok() && listing.next(entry)) {
            ftn_address candidate;
            outbound_item item;
            if (!outbound_entry(entry.name, dir.filter, cfg.aso, candidate, item) ||
                (item.type != outbound_item_type::busy_flag &&
                 item.type != outbound_item_type::call_flag))
                continue;
            const std::string path = join_path(dir.path, entry.name);
            auto hold = lock_flag_path(path);
            remove_flag_of_ended_process(path, holds_flag_file);
        }
    }
}

void bsy_touch(const config_set& cfg) {
    std::time_t now = current_time();
    const std::time_t interval = touch_interval(cfg);
    if (!touch_due(now, interval)) return;
    // One thread takes the touch on; the others go on at once.
    std::time_t seen = last_touch.load();
    if (!(now < seen || now - seen >= interval) || !last_touch.compare_exchange_strong(seen, now))
        return;
    for (const held_flag_name& flag : held_flag_names()) {
        auto hold = lock_flag_path(flag.path);
        if (!holds_flag(flag.address, flag.kind, flag.device, flag.inode)) continue;  // let go meanwhile
        if (set_entry_time(flag.path, now) != 0)
            write_log(1, "touch %s: %s", flag.path.c_str(), system_error_text(errno));
        else
            write_log(6, "touched %s", flag.path.c_str());
    }
}

namespace {

// The keeper's loop: sleeps until a flag is held, then touches on time until stopped.
void keep_flags_fresh() {
    keeper_state& k = keeper();
    for (;;) {
        std::time_t interval = 0;
        {
            ConfigRef cfg;  // held only briefly: a reload must not wait for the keeper
            if (cfg) interval = touch_interval(*cfg);
        }
        std::unique_lock<std::mutex> hold(k.mutex);
        if (k.stop) break;
        if (interval == 0 || !any_held_flag()) {
            k.wake.wait(hold);
            continue;
        }
        const std::time_t now = current_time();
        if (!touch_due(now, interval)) {
            k.wake.wait_for(hold, std::chrono::seconds(last_touch.load() + interval - now));
            continue;
        }
        hold.unlock();
        ConfigRef cfg;
        if (cfg) bsy_touch(*cfg);
    }
    std::lock_guard<std::mutex> hold(k.mutex);
    k.running = false;
    k.ended.notify_all();
}

// Ends the keeper, waiting a little for it to leave the table alone.
void stop_keeper() {
    keeper_state& k = keeper();
    std::unique_lock<std::mutex> hold(k.mutex);
    k.stop = true;
    k.wake.notify_all();
    k.ended.wait_for(hold, std::chrono::seconds(2), [&k] { return !k.running; });
}

// Removes every held flag; names come from `cfg`, or from the table without one.
void remove_all_flags(const config_set* cfg) {
    stop_keeper();
    for (held_flag& flag : take_all_held_flags()) {
        std::string path = cfg ? flag_name(flag.address, flag.kind, *cfg) : flag.path;
        if (!path.empty()) {
            auto hold = lock_flag_path(path);
            delete_file(path);
            dir_removal removing = remove_dirs(flag.removable_dir);
            if (cfg && cfg->deletedirs && !cfg->aso && flag.address.point != 0)
                remove_dir_quietly(parent_of(path));
            remove_made_dirs(flag.made_dirs);
        }
    }
    write_log(6, "bsy_remove_all: done");
}

}  // namespace

bool bsy_start_keeper() {
    keeper_state& k = keeper();
    {
        std::lock_guard<std::mutex> hold(k.mutex);
        if (k.running) return !k.stop;  // a keeper that is stopping stays so
        k.stop = false;
        k.running = true;
    }
    if (branch([] { keep_flags_fresh(); }) >= 0) return true;
    std::lock_guard<std::mutex> hold(k.mutex);
    k.running = false;
    return false;
}

void bsy_remove_all(const config_set& cfg) { remove_all_flags(&cfg); }

void bsy_remove_all() {
    ConfigRef cfg;
    remove_all_flags(cfg.get());
}

}  // namespace vornd
