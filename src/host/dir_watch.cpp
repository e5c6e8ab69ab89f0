// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/dir_watch.h"

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vornd {

namespace {

// Turns the kernel's inotify events into notices. open makes the queue and must come first, add
// puts a directory on it and returns the id its events will carry, and read drains the queue,
// dropping events of no interest. Apart from that, reports_others_changes asks statfs for a path's
// file system type and looks it up in a table, to tell where such watching would miss changes made
// on other hosts.
constexpr uint32_t watched_events =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;

struct fs_type_name {
    long type;
    const char* name;
};

// Types whose changes made on other hosts never reach inotify here.
constexpr fs_type_name network_types[] = {
    {0x6969, "nfs"},           {0x517B, "smb"},         {static_cast<long>(0xFF534D42), "cifs"},
    {static_cast<long>(0xFE534D42), "smb2"}, {0x564C, "ncp"},  {0x01021997, "9p"},
    {0x5346414F, "afs"},       {0x6B414653, "afs"},     {0x73757245, "coda"},
    {0x00C36400, "ceph"},      {0x01161970, "gfs2"},    {0x7461636F, "ocfs2"},
    {0x0BD00BD0, "lustre"},    {0x47504653, "gpfs"},    {0x65735546, "fuse"},
};

}  // namespace

bool dir_watch::open() {
    fd_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    return static_cast<bool>(fd_);
}

int dir_watch::add(const std::string& dir) {
    // EBADF is set by hand because no system call is made that would set errno.
    if (!fd_) {
        errno = EBADF;
        return -1;
    }
    // IN_ONLYDIR among the flags makes this fail with ENOTDIR for anything but a directory.
    return ::inotify_add_watch(fd_.get(), dir.c_str(), watched_events);
}

bool dir_watch::read(std::vector<notice>& out) {
    // Events are read in place through a cast, so the buffer needs their alignment.
    alignas(inotify_event) char buf[16384];
    for (;;) {
        ssize_t got = ::read(fd_.get(), buf, sizeof buf);
        // An empty queue is the normal way out. An interrupted read also counts as success; what
        // is still queued waits for the next call. Notices already appended stay in `out` even
        // when false is returned.
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (got == 0) return true;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            // Moves on before the tests below, so an event that is passed over is not met again.
            // The step covers the padded name: a 16-byte header with `len` 16 moves 32 bytes.
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            // A file is reported once it is complete: closed after writing, or moved in.
            if ((ev->mask & IN_CREATE) && !(ev->mask & IN_ISDIR)) continue;
            // Of what goes away, only files are of interest (a directory's own watch
            // reports its end).
            const bool removal = (ev->mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
            if (removal && (ev->mask & IN_ISDIR)) continue;
            notice n;
            n.watch = ev->wd;
            // An overflow event belongs to no directory: its watch is -1 and it has no name.
            n.overflow = (ev->mask & IN_Q_OVERFLOW) != 0;
            // The kernel sends IN_IGNORED unasked when a watch ends.
            n.gone = (ev->mask & IN_IGNORED) != 0;
            n.is_directory = (ev->mask & IN_ISDIR) != 0;
            n.removed = removal;
            // `len` counts the NULs that pad the name, so the name is cut at the first one.
            if (ev->len > 0) n.name.assign(ev->name, ::strnlen(ev->name, ev->len));
            out.push_back(std::move(n));
        }
    }
}

const char* network_file_system_name(long fs_type) {
    for (const fs_type_name& t : network_types)
        if (t.type == fs_type) return t.name;
    return nullptr;
}

bool reports_others_changes(const std::string& path, std::string& fs_name) {
    struct statfs st {};
    // With no answer from statfs, the path is treated like a local one.
    if (::statfs(path.c_str(), &st) != 0) return true;
    // The table's large values go through the same cast to long, so they compare equal even where
    // long has 32 bits and they turn negative.
    const char* name = network_file_system_name(static_cast<long>(st.f_type));
    if (!name) return true;
    fs_name = name;
    return false;
}

}  // namespace vornd
