// SPDX-License-Identifier: GPL-2.0-or-later
// Listings of directories kept in memory and renewed by the kernel's change notices
// (inotify), for directories that many sessions list again and again while they hold
// thousands of entries (a busy outbound holds a busy flag per running session).
//
// A listing from memory is as current as one read from disk at the same moment: every
// change to a watched directory (an entry made, linked, removed, moved in or out) is
// queued by the kernel before the call that made it returns, and every listing first
// applies all queued notices. A directory is read from disk when it is first listed,
// after the queue overflowed, after the directory itself was moved, removed or changed
// its attributes (a mode that forbids listing shows at once), and whenever the path now
// names another directory than the one watched. Directories on file systems whose
// changes by other hosts are not reported (network file systems), and any directory
// when no notice queue or watch can be had, are always read from disk.
//
// Threads: any. One lock guards the memory; notices are applied under it, a listing is
// walked under it shared. `keep` runs under the lock: it must only look at the name.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/files.h"

namespace vornd {

// Appends to `out` the entries of `dir` (without "." and "..") for which `keep` is
// true, as dir_reader would give them (`is_directory` follows a symbolic link; `inode`
// is 0). The order is not that of the directory. False (errno set) when the directory
// cannot be listed.
bool list_directory_cached(const std::string& dir,
                           const std::function<bool(std::string_view name)>& keep,
                           std::vector<dir_reader::entry>& out);

// Opens the notice queue now (it is opened at the first listing otherwise), so that a
// daemon holds its descriptor from the start. False when the system gives none: every
// listing then reads the disk.
bool open_listing_notices();

// How the listings were made since the process started, for tests and benchmarks.
struct listing_cache_figures {
    long from_memory = 0;
    long from_disk = 0;
};
listing_cache_figures listing_cache_counts();

}  // namespace vornd
