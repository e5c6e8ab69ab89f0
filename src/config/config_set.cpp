// SPDX-License-Identifier: GPL-2.0-or-later
#include "config/config_set.h"

#include "host/files.h"
#include "log/log.h"
#include "runtime/shutdown.h"
#include "runtime/threads.h"

namespace vornd {
namespace {

// The current configuration; guarded by config_lock.
config_set* current_config GUARDED_BY(config_lock) = nullptr;

}  // namespace

config_set::config_set() = default;
config_set::~config_set() { free_node_table(nodes); }

bool loading_first_config() {
    lock_hold hold(config_lock);
    return current_config == nullptr;
}

config_set* acquire_config() {
    lock_hold hold(config_lock);
    if (current_config) ++current_config->ref_count;
    return current_config;
}

void release_config(config_set* cfg) {
    if (!cfg) return;
    int left;
    {
        lock_hold hold(config_lock);
        left = --cfg->ref_count;
    }
    if (left != 0) return;
    if (!exit_flag) write_log(4, "previous config is no longer in use, unloading");
    delete cfg;
}

bool ConfigRef::refresh() {
    {
        lock_hold hold(config_lock);
        if (cfg_ == current_config) return false;
    }
    release_config(cfg_);
    cfg_ = acquire_config();
    return true;
}

void install_config(config_set* cfg) {
    config_set* old;
    {
        lock_hold hold(config_lock);
        old = current_config;
        current_config = cfg;
    }
    release_config(old);
}

int load_config(const std::string& path) {
    config_set* cfg = read_config(path);
    if (!cfg) return -1;
    install_config(cfg);
    return 0;
}

namespace {
config_switches the_switches;
}

void set_config_switches(const config_switches& switches) { the_switches = switches; }

const config_switches& current_config_switches() { return the_switches; }

namespace {

// Stores the current modification time of every watched file; true when one of them
// changed since it was stored (each change logged when `log_changes`).
bool note_file_times(config_set& cfg, bool log_changes) {
    bool changed = false;
    for (watched_file& w : cfg.watched_files) {
        file_info info;
        if (file_status(w.path, info) != 0) continue;
        if (w.mtime == 0) {
            w.mtime = info.mtime;
        } else if (w.mtime != info.mtime) {
            w.mtime = info.mtime;
            if (log_changes) write_log(2, "%s changed!", w.path.c_str());
            changed = true;
        }
    }
    return changed;
}

// Reads the main file of `current` again and makes the result current. On failure
// the old configuration stays (read_config has said so).
bool reload_from(const config_set& current) {
    write_log(2, "Reloading configuration...");
    config_set* fresh = read_config(current.watched_files.front().path);
    if (!fresh) return false;
    set_log_params(fresh->loglevel, fresh->conlog, fresh->log, fresh->nolog);
    install_config(fresh);
    return true;
}

}  // namespace

bool check_config() {
    if (!current_config_switches().reload_on_change) return false;
    ConfigRef current;
    if (!current || !note_file_times(*current.get(), true)) return false;
    return reload_from(*current);
}

bool reload_config() {
    ConfigRef current;
    if (!current) return false;
    // A failed attempt is not repeated by -C for the same edit.
    note_file_times(*current.get(), false);
    return reload_from(*current);
}

}  // namespace vornd
