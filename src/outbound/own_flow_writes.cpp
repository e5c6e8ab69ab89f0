// SPDX-License-Identifier: GPL-2.0-or-later
#include "outbound/own_flow_writes.h"

#include <cstddef>
#include <map>
#include <utility>

#include "common/annotated_mutex.h"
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

struct kept_table {
    annotated_mutex lock;
    std::map<file_key, left_as> all GUARDED_BY(lock);
    unsigned long next_order GUARDED_BY(lock) = 0;
};

kept_table& kept()
{
    // Never destroyed: sessions may still end while the exit routines run.
    static auto* table = new kept_table;
    return *table;
}

void keep(const file_info& info)
{
    kept_table& t = kept();
    mutex_hold hold(t.lock);
    auto& all = t.all;
    if (all.size() >= max_kept && all.find({info.device, info.inode}) == all.end()) {
        auto oldest = all.begin();
        for (auto it = all.begin(); it != all.end(); ++it)
            if (it->second.order < oldest->second.order) oldest = it;
        all.erase(oldest);
    }
    all[{info.device, info.inode}] = left_as{info.size, info.mtime, info.mtime_nsec, t.next_order++};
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
    kept_table& t = kept();
    mutex_hold hold(t.lock);
    auto it = t.all.find({info.device, info.inode});
    if (it == t.all.end()) return false;
    const left_as& left = it->second;
    if (left.size == info.size && left.mtime == info.mtime && left.mtime_nsec == info.mtime_nsec) return true;
    t.all.erase(it);  // someone else wrote it since
    return false;
}

void forget_own_flow_states()
{
    kept_table& t = kept();
    mutex_hold hold(t.lock);
    t.all.clear();
}

}  // namespace vornd
