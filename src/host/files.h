// SPDX-License-Identifier: GPL-2.0-or-later
// Path and file helpers and the owning wrappers for descriptors, streams and directory
// listings. Everything is opened close-on-exec. Nothing here logs: failures come back
// as return values with errno set.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/outcome.h"
#include "common/unique_fd.h"

namespace vornd {

// open(2) with O_CLOEXEC added; an empty unique_fd on failure (errno set).
unique_fd open_file(const std::string& path, int flags, mode_t mode = 0666);

// Opens a file of the process's own for writing where others may plant names: a
// final symlink is not followed (O_NOFOLLOW), a FIFO does not block the open, and the
// open descriptor must be a regular file owned by the effective user with one link
// (checked with fstat on it); `flags` may hold O_CREAT, never O_TRUNC (truncate the
// checked descriptor instead). An empty unique_fd on failure, errno set: ELOOP for a
// symlink, EISDIR for a directory, ENXIO for a FIFO nobody reads, EPERM for any other
// file that is not such a regular file. The descriptor is blocking again once open.
unique_fd open_own_file(const std::string& path, int flags, mode_t mode = 0);

// True when `fd` is a regular file owned by the effective user with one link; errno
// EPERM when not.
bool is_own_regular_file(int fd);

// As open_own_file, for files that other programs make (flow files): the open
// descriptor must be a regular file, whoever owns it.
unique_fd open_plain_file(const std::string& path, int flags, mode_t mode = 0);

// Opens the file of the process's own at `path` for writing as open_own_file does,
// making it when missing (with `mode`), and empties it: 0 with `fd` set, or -1 (errno).
int rewrite_own_file(const std::string& path, unique_fd& fd, mode_t mode);

// A new file at `path`, made exclusively as open(2) with O_CREAT | O_EXCL makes it
// (`flags` gives the access, O_WRONLY or O_RDWR, and O_APPEND if wanted), with what
// `fill` writes in it when given. The inode is made first without a name and named
// once filled, so that the file appears whole, and the file system's costly part of
// making a file runs outside the directory's lock, which every file made in that
// directory takes in turn. Where a file without a name cannot be made (a file system
// without them, no /proc), it is made the plain way and then filled. An empty
// unique_fd on failure (errno set; EEXIST when the name exists); nothing is left at
// `path` when `fill` fails.
unique_fd create_new_file(const std::string& path, int flags, mode_t mode = 0666,
                          const std::function<bool(int fd)>& fill = {});

// Writes all of `bytes` to `fd`, again after a signal or a short write. False when a
// write fails or writes nothing (errno set by the failed write).
bool write_all(int fd, std::string_view bytes);

struct file_closer { void operator()(std::FILE* f) const { if (f) std::fclose(f); } };
using unique_file = std::unique_ptr<std::FILE, file_closer>;
// fopen with close-on-exec; null on failure (errno set).
unique_file open_stream(const std::string& path, const char* mode);

struct file_info {
    std::uint64_t size = 0;
    std::time_t mtime = 0;
    dev_t device = 0;
    bool is_directory = false;
    bool is_regular = false;
    ino_t inode = 0;
    long mtime_nsec = 0;  // the nanoseconds of the modification time
};
// 0 and the status of the path, or -1 (errno set).
int file_status(const std::string& path, file_info& info);
// The same for the entry itself: a symlink is described, not followed (`is_regular`
// and `is_directory` are false for it).
int entry_status(const std::string& path, file_info& info);
// The same for an open descriptor.
int descriptor_status(int fd, file_info& info);
bool is_directory(const std::string& path);
// 0 when this process's user may write the file, or, with `directory`, create and
// remove entries in the directory; otherwise the error (EACCES, EROFS, ENOENT...).
int file_access_error(const std::string& path, bool directory);
bool file_exists(const std::string& path);

// Creates every missing directory of the path from the top down: 0, or -1 with errno
// (ENOTDIR when a part exists and is not a directory).
int make_path(const std::string& dir);
// make_path on the part before the last separator (nothing when there is none).
int make_parent_path(const std::string& file_path);

// Creates a new empty file exclusively; false when it exists or cannot be made. Silent.
bool create_empty_file(const std::string& path);

// unlink(2). A failure carries errno and the system's text.
outcome remove_file(const std::string& path);
// Cuts an existing file to length 0; a file that is not there is not made again. A
// failure carries errno and the system's text.
outcome truncate_existing_file(const std::string& path);

// Sets the process's file mode creation mask (umask(2)); gives the one before.
mode_t set_creation_mask(mode_t mask);

// Sets the access and modification times: 0 or -1.
int set_file_time(const std::string& path, std::time_t when);
// The same for an entry that must not be followed when it is a symlink.
int set_entry_time(const std::string& path, std::time_t when);
// The same on an open descriptor.
int set_descriptor_time(int fd, std::time_t when);

// rename that replaces an existing target: 0 or -1 (errno set).
int rename_file(const std::string& from, const std::string& to);
// rename that fails with EEXIST when the target exists: 0 or -1 (errno set).
int rename_no_replace(const std::string& from, const std::string& to);

// Asks the system to start writing the dirty pages of `fd` in [offset, offset + length)
// to the device, without waiting for the writes (sync_file_range with its write flag
// only). It promises nothing about the data: only fsync or fdatasync makes it safe; it
// spreads the writes of a large file over its transfer instead of leaving them all to
// the sync at its end. 0, or -1 with errno.
int start_writeback(int fd, uint64_t offset, uint64_t length);

// A directory listing; "." and ".." are left out.
class dir_reader {
public:
    struct entry {
        std::string name;
        bool is_directory = false;
        ino_t inode = 0;  // as the directory gives it, without a stat
    };
    // Opens the directory; ok() tells whether that worked (errno set when not).
    explicit dir_reader(const std::string& path);
    ~dir_reader();
    dir_reader(const dir_reader&) = delete;
    dir_reader& operator=(const dir_reader&) = delete;

    bool ok() const { return dir_ != nullptr; }
    // The next entry; false at the end.
    bool next(entry& out);
    // file_status of entry `name` of this directory (a symlink followed), without
    // walking the directory's path again: 0, or -1 (errno set).
    int status(const std::string& name, file_info& info) const;

private:
    std::string path_;
    void* dir_ = nullptr;  // DIR*
};

}  // namespace vornd
