// SPDX-License-Identifier: GPL-2.0-or-later
#include "outbound/own_flow_writes.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <utility>

#include "host/files.h"

namespace vornd {

namespace {

// More flow files than any number of sessions holds at once; past it the oldest
// knowledge goes (the watch then treats that file's notice as new mail, which costs a
// rescan, never a call within `call-delay`).
constexpr std::size_t max_kept = 4096;

using file_key = std::pair<dev_t, ino_t>;

struct left_as {
    std::uint64_t size = 0;
    std::time_t mtime = 0;
    long mtime_nsec = 0;
    unsigned long order = 0;
};

std::mutex kept_lock;
unsigned long next_order = 0;

std::map<file_key, left_as>& kept()
{
    // Never destroyed: sessions may still end while the exit routines run.
    static auto* all = new std::map<file_key, left_as>;
    return *all;
}

void keep(const file_info& info)
{
    std::lock_guard hold(kept_lock);
    auto& all = kept();
    if (all.size() >= max_kept && all.find({info.device, info.inode}) == all.end()) {
        auto oldest = all.begin();
        for (auto it = all.begin(); it != all.end(); ++it)
            if (it->second.order < oldest->second.order) oldest = it;
        all.erase(oldest);
    }
    all[{info.device, info.inode}] = left_as{info.size, info.mtime, info.mtime_nsec, next_order++};
}

}  // namespace

void note_own_flow_state(int fd)
{
    file_info info;
    if (descriptor_status(fd, info) == 0) keep(info);
}

void note_own_flow_state(const std::string& path)
{
    file_info info;
    if (entry_status(path, info) == 0 && info.is_regular) keep(info);
}

bool is_own_flow_state(const std::string& path)
{
    file_info info;
    if (entry_status(path, info) != 0 || !info.is_regular) return false;
    std::lock_guard hold(kept_lock);
    auto it = kept().find({info.device, info.inode});
    if (it == kept().end()) return false;
    const left_as& left = it->second;
    if (left.size == info.size && left.mtime == info.mtime && left.mtime_nsec == info.mtime_nsec) return true;
    kept().erase(it);  // someone else wrote it since
    return false;
}

void forget_own_flow_states()
{
    std::lock_guard hold(kept_lock);
    kept().clear();
}

}  // namespace vornd
