#include "config/config_set.h"

#include <mutex>

#include "log/log.h"

namespace vornd {

namespace {

std::recursive_mutex& config_lock() {
    static std::recursive_mutex lock;
    return lock;
}

config_set* current_config = nullptr;

}  // namespace

config_set::config_set() = default;
config_set::~config_set() = default;

config_set* acquire_config() {
    std::lock_guard guard(config_lock());
    if (current_config) ++current_config->ref_count;
    return current_config;
}

void release_config(config_set* cfg) {
    if (!cfg) return;
    int left;
    {
        std::lock_guard guard(config_lock());
        left = --cfg->ref_count;
    }
    if (left != 0) return;
    write_log(4, "previous config is no longer in use, unloading");
    delete cfg;
}

bool ConfigRef::refresh() {
    {
        std::lock_guard guard(config_lock());
        if (cfg_ == current_config) return false;
    }
    release_config(cfg_);
    cfg_ = acquire_config();
    return true;
}

void install_config(config_set* cfg) {
    config_set* old;
    {
        std::lock_guard guard(config_lock());
        old = current_config;
        current_config = cfg;
    }
    release_config(old);
}

config_set* read_config(const std::string&) { return nullptr; }

int load_config(const std::string& path) {
    config_set* cfg = read_config(path);
    if (!cfg) return -1;
    install_config(cfg);
    return 0;
}

bool check_config() { return false; }

}  // namespace vornd
