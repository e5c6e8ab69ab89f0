// SPDX-License-Identifier: GPL-2.0-or-later
// The index of the public directories: every file a request may be answered with, by
// directory, with its size and time. It is kept in the cache directory ("index") and
// used for as long as no directory has changed: each directory is listed again when
// its device, inode or change time differs from the one recorded, or when the
// configuration's text has changed. A directory changed within a second of its listing
// is recorded as changed, so that a change made in the same instant is not missed.
//
// Only names a response list can carry are indexed (listable_name), never `never`
// names, regular files and links that stay within the public directories
// (check_servable); the entries of a directory are sorted by name, ignoring case.
//
// A file changed in place, without a change of its directory, keeps its old size and
// time in the index; the files chosen for a response are checked again when served.
//
// Concurrency: processors for several sessions may run at once; each writes the index
// under a new name and renames it into place, so a reader sees one whole index.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "freq/freq_config.h"

namespace vornd::freq {

struct indexed_file {
    std::string name;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
};

struct indexed_dir {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t changed_ns = -1;  // -1: to be listed again at the next use
    std::vector<indexed_file> files;
};

struct file_index {
    std::uint64_t fingerprint = 0;
    std::vector<indexed_dir> dirs;  // one per freq_config::dirs, in order
};

// Lists public directory `dir` now.
indexed_dir list_public_dir(const freq_config& cfg, std::size_t dir);

// The index as saved; false when there is none or it is not whole.
bool load_index(const std::string& path, file_index& out);
// Writes the index under a new name and renames it to `path`; false (errno set) on failure.
bool save_index(const std::string& path, const file_index& index);

struct index_use {
    std::size_t listed = 0;  // directories listed again
    bool saved = false;      // the cache was written anew
};

// The index for the configuration: the cached one, with every changed directory
// listed again, saved back when anything was listed. Saving it anew removes the cached
// FILES list (files_list_path), which was made from the old index. Without a usable
// cache directory the index is built in memory only.
file_index current_index(const freq_config& cfg, index_use& use);

// Where the index is kept.
std::string index_path(const freq_config& cfg);
// Where the FILES list made from the index is kept (freq/files_list.h).
std::string files_list_path(const freq_config& cfg);

}  // namespace vornd::freq
