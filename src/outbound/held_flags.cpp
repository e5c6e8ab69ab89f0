// SPDX-License-Identifier: GPL-2.0-or-later
#include "outbound/held_flags.h"

#include <array>
#include <cctype>
#include <functional>
#include <unordered_map>
#include <utility>

#include "common/annotated_mutex.h"

namespace vornd {

namespace {

// Keeps two indexes of the held flags: one by address and kind that owns the entries, and one that
// counts how many entries are the same file. A flag comes in through enter_held_flag and goes out
// through the take functions, which move it to the caller. Both indexes change under one hold of
// the mutex, so the queries by address and by file agree. The path and directory locks are handed
// to callers and guard no data of the table.
struct flag_key {
    ftn_address address;
    char kind = 0;
};

// Agrees with compare_ftn_address: the domain counts without regard to case.
struct flag_key_hash {
    std::size_t operator()(const flag_key& key) const {
        std::size_t h = std::hash<int>{}(key.kind);
        // Mixing in the shifted old value makes the order of the parts count, so net 1 node 2 and
        // net 2 node 1 seldom collide.
        auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
        for (unsigned char c : key.address.domain) mix(static_cast<std::size_t>(std::tolower(c)));
        mix(std::hash<int>{}(key.address.zone));
        mix(std::hash<int>{}(key.address.net));
        mix(std::hash<int>{}(key.address.node));
        mix(std::hash<int>{}(key.address.point));
        return h;
    }
};

struct flag_key_equal {
    bool operator()(const flag_key& a, const flag_key& b) const {
        // The kind is part of the key, so one address can hold a busy and a call flag at once.
        return a.kind == b.kind && compare_ftn_address(a.address, b.address) == 0;
    }
};

// An inode number is unique only within its device, so both are needed to tell a file.
struct file_id {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const file_id&) const = default;
};

struct file_id_hash {
    std::size_t operator()(const file_id& id) const {
        // Without the shift, equal device and inode numbers would cancel to 0.
        return std::hash<unsigned long long>{}(static_cast<unsigned long long>(id.inode)) ^
               (std::hash<unsigned long long>{}(static_cast<unsigned long long>(id.device)) << 1);
    }
};

// Enough locks that a thousand sessions seldom share one; a collision only makes two
// flags' file operations take turns.
constexpr std::size_t path_lock_count = 1024;
// Only zone and point directories have one; sessions of many nodes share each.
constexpr std::size_t dir_lock_count = 64;

struct flag_table {
    annotated_mutex mutex;
    std::unordered_map<flag_key, held_flag, flag_key_hash, flag_key_equal> by_address
        GUARDED_BY(mutex);
    // How many entries are each file.
    std::unordered_map<file_id, int, file_id_hash> files GUARDED_BY(mutex);
    std::array<std::mutex, path_lock_count> path_locks;
    std::array<std::shared_mutex, dir_lock_count> dir_locks;
};

flag_table& table() {
    static auto* t = new flag_table;  // never destroyed: sessions may outlive the exit sequence
    return *t;
}

flag_key key_of(const ftn_address& address, char kind) { return flag_key{address, kind}; }

// Must run while the entry still has its old device and inode. The file goes at count 0, as
// holds_flag_file tests only for presence; a flag without an identity was not counted and is not
// found here.
void forget_file(flag_table& t, const held_flag& flag) REQUIRES(t.mutex) {
    auto it = t.files.find(file_id{flag.device, flag.inode});
    if (it != t.files.end() && --it->second <= 0) t.files.erase(it);
}

}  // namespace

// Two different paths may hash to one mutex, so a thread that holds one path lock must not ask for
// a second: it could wait for itself.
std::unique_lock<std::mutex> lock_flag_path(const std::string& path) {
    return std::unique_lock<std::mutex>(
        table().path_locks[std::hash<std::string>{}(path) % path_lock_count]);
}

std::shared_mutex& flag_dir_lock(const std::string& dir) {
    return table().dir_locks[std::hash<std::string>{}(dir) % dir_lock_count];
}

bool enter_held_flag(held_flag flag) {
    flag_table& t = table();
    bool was_empty = false;
    {
        mutex_hold hold(t.mutex);
        was_empty = t.by_address.empty();
        flag_key key = key_of(flag.address, flag.kind);
        // Device and inode both 0 mean that the file's identity is not known; such flags are not
        // counted.
        if (flag.device != 0 || flag.inode != 0) ++t.files[file_id{flag.device, flag.inode}];
        auto it = t.by_address.find(key);
        if (it == t.by_address.end()) {
            t.by_address.emplace(std::move(key), std::move(flag));
        } else {
            // For the same file entered again the count goes from 1 to 2 above and back to 1 here.
            forget_file(t, it->second);
            // Directories made for the old file still wait to be removed with the new one.
            for (std::string& dir : it->second.made_dirs) flag.made_dirs.push_back(std::move(dir));
            it->second = std::move(flag);
        }
    }
    return was_empty;
}

std::optional<std::string> held_flag_path(const ftn_address& address, char kind) {
    flag_table& t = table();
    mutex_hold hold(t.mutex);
    auto it = t.by_address.find(key_of(address, kind));
    if (it == t.by_address.end()) return std::nullopt;
    return it->second.path;
}

// The path must match too, so a caller with an outdated path cannot take out a flag that was since
// entered under another one.
std::optional<held_flag> take_held_flag(const ftn_address& address, char kind,
                                        const std::string& path) {
    flag_table& t = table();
    mutex_hold hold(t.mutex);
    auto it = t.by_address.find(key_of(address, kind));
    if (it == t.by_address.end() || it->second.path != path) return std::nullopt;
    forget_file(t, it->second);
    held_flag flag = std::move(it->second);
    t.by_address.erase(it);
    return flag;
}

std::vector<held_flag> take_all_held_flags() {
    flag_table& t = table();
    std::vector<held_flag> all;
    mutex_hold hold(t.mutex);
    all.reserve(t.by_address.size());
    // Moving leaves emptied flags in the map; the clear below follows under the same lock, so no
    // other thread sees them.
    for (auto& [key, flag] : t.by_address) all.push_back(std::move(flag));
    t.by_address.clear();
    t.files.clear();
    return all;
}

bool holds_flag_file(dev_t device, ino_t inode) {
    flag_table& t = table();
    mutex_hold hold(t.mutex);
    return t.files.contains(file_id{device, inode});
}

// Stricter than holds_flag_file: false once the address's entry was replaced by another file, even
// if the old file is held for some other address.
bool holds_flag(const ftn_address& address, char kind, dev_t device, ino_t inode) {
    flag_table& t = table();
    mutex_hold hold(t.mutex);
    auto it = t.by_address.find(key_of(address, kind));
    return it != t.by_address.end() && it->second.device == device && it->second.inode == inode;
}

bool any_held_flag() {
    flag_table& t = table();
    mutex_hold hold(t.mutex);
    return !t.by_address.empty();
}

// The copy may be outdated as soon as the lock is released; holds_flag tells whether one of its
// names still stands.
std::vector<held_flag_name> held_flag_names() {
    flag_table& t = table();
    std::vector<held_flag_name> names;
    mutex_hold hold(t.mutex);
    names.reserve(t.by_address.size());
    for (const auto& [key, flag] : t.by_address)
        names.push_back({flag.address, flag.kind, flag.path, flag.device, flag.inode});
    return names;
}

}  // namespace vornd
