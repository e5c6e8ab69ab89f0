// SPDX-License-Identifier: GPL-2.0-or-later
// Change notices for directories, from the kernel's inotify: which files of a
// watched directory were written and closed or moved in, which were removed or moved
// out, and which directories were made or moved in. A file still open for writing is not reported until it is closed. Passive: the owner
// polls fd() and calls read() when it is readable. One thread uses an object at a
// time; the descriptor is close-on-exec and non-blocking.
#pragma once
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace vornd {

class dir_watch {
public:
    struct notice {
        int watch = -1;         // the id add() gave, or -1 with `overflow`
        std::string name;       // the entry, empty for the directory itself
        bool is_directory = false;
        bool overflow = false;  // notices were lost: look at every directory again
        bool gone = false;      // the directory was removed; its id is free again
        bool removed = false;   // the file `name` was removed or moved away
    };

    dir_watch() = default;
    dir_watch(const dir_watch&) = delete;
    dir_watch& operator=(const dir_watch&) = delete;

    // Opens the notice queue: false (errno set) when the system gives none.
    bool open();
    bool is_open() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }

    // Watches one directory (not what lies below it): the id of the watch, or -1
    // (errno set: ENOENT, ENOTDIR, ENOSPC at the system's limit of watches). Adding a
    // directory twice gives the same id.
    int add(const std::string& dir);

    // Appends the pending notices without waiting. False on a read error other than
    // "nothing pending" (errno set).
    bool read(std::vector<notice>& out);

private:
    unique_fd fd_;
};

// Whether a change that another host makes on the file system holding `path` is
// reported to watches here. False for network file systems (NFS, SMB/CIFS, 9P, AFS,
// Coda, Ceph, cluster file systems, FUSE), with their name in `fs_name`; true when the
// file system cannot be asked.
bool reports_others_changes(const std::string& path, std::string& fs_name);

// The name of a network file system type (statfs f_type), or null for another type.
const char* network_file_system_name(long fs_type);

}  // namespace vornd
