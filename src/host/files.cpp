// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "common/text.h"
#include "host/errors.h"

namespace vornd {
namespace {

// Wraps the path and descriptor calls of the system for the rest of the program. Status queries
// differ in whether they follow a symlink or use an open descriptor, and meet in one conversion to
// file_info. Checked opens go through one routine that opens first and then judges the descriptor,
// so that the file judged is the file used. New files are filled before they get their name where
// the file system permits it. Failures leave their reason in errno, so clean-up steps that could
// overwrite it save it first.
int status_of(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st); }

void describe(const struct stat& st, file_info& info) {
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.mtime = st.st_mtime;
    info.device = st.st_dev;
    info.is_directory = S_ISDIR(st.st_mode);
    info.is_regular = S_ISREG(st.st_mode);
    info.inode = st.st_ino;
    info.mtime_nsec = st.st_mtim.tv_nsec;
}

// Both times get the same whole second, with zero nanoseconds. The flags decide whether a final
// symlink is followed (0) or is itself stamped (AT_SYMLINK_NOFOLLOW).
int set_times(const std::string& path, std::time_t when, int flags) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = when;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    return ::utimensat(AT_FDCWD, path.c_str(), times, flags) == 0 ? 0 : -1;
}

}  // namespace

unique_fd open_file(const std::string& path, int flags, mode_t mode) {
    return unique_fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
}

bool is_own_regular_file(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    // The link count matters as well as the owner: a hard link that somebody else planted to
    // another file of this user would pass the owner test, but shows a count of 2 or more.
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1) return true;
    // fstat succeeded, so errno says nothing about this refusal and has to be set here.
    errno = S_ISDIR(st.st_mode) ? EISDIR : EPERM;
    return false;
}

namespace {

bool is_regular_descriptor(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return true;
    errno = S_ISDIR(st.st_mode) ? EISDIR : EPERM;
    return false;
}

// The check runs on the open descriptor and not on the path, so swapping the name after the open
// cannot change what was checked.
unique_fd open_checked(const std::string& path, int flags, mode_t mode, bool (*check)(int)) {
    // O_TRUNC is taken out because the open itself would empty the file before the check could
    // refuse it. O_NONBLOCK keeps a FIFO without a peer from holding up the open.
    unique_fd fd = open_file(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK, mode);
    if (!fd || !check(fd.get())) return {};
    // O_NONBLOCK was only needed for the open. It is cleared again unless the caller asked for it,
    // and the other status flags are kept by reading them first.
    if ((flags & O_NONBLOCK) == 0) {
        const int status = ::fcntl(fd.get(), F_GETFL);
        if (status == -1 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return {};
    }
    return fd;
}

}  // namespace

unique_fd open_own_file(const std::string& path, int flags, mode_t mode) {
    return open_checked(path, flags, mode, is_own_regular_file);
}

unique_fd open_plain_file(const std::string& path, int flags, mode_t mode) {
    return open_checked(path, flags, mode, is_regular_descriptor);
}

int rewrite_own_file(const std::string& path, unique_fd& fd, mode_t mode) {
    fd = open_own_file(path, O_WRONLY | O_CREAT, mode);
    if (!fd) return -1;
    // Emptying waits until the descriptor has passed the check, so a file that is refused keeps
    // its contents.
    if (::ftruncate(fd.get(), 0) != 0) {
        fd.reset();
        return -1;
    }
    return 0;
}

namespace {

// Gives the directory in which the unnamed file must be made: "a.txt" gives ".", "/a" gives "/"
// and "/x/a" gives "/x". It has to be the target's own directory because a link cannot cross file
// systems.
std::string directory_of(const std::string& path) {
    std::optional<std::size_t> sep = last_separator(path);
    if (!sep) return ".";
    return *sep == 0 ? path.substr(0, 1) : path.substr(0, *sep);
}

// Gives an unnamed file the name `path`; fails with EEXIST when the name exists.
bool name_unnamed_file(int fd, const std::string& path) {
    // Descriptor 7 gives "/proc/self/fd/7". That entry is a symlink, so linkat needs
    // AT_SYMLINK_FOLLOW to link the open file and not the entry in /proc.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

unique_fd create_new_file(const std::string& path, int flags, mode_t mode,
                          const std::function<bool(int)>& fill) {
    // O_EXCL must not reach the O_TMPFILE open: there it means that the file may never be given a
    // name, and the linkat would fail. The plain way below adds O_CREAT and O_EXCL back itself.
    const int access = flags & ~(O_CREAT | O_EXCL | O_TRUNC);
    if (unique_fd unnamed = open_file(directory_of(path), access | O_TMPFILE, mode)) {
        // A failed fill needs no unlink here, since the file has no name yet and vanishes with its
        // last descriptor.
        if (fill && !fill(unnamed.get())) return {};
        if (name_unnamed_file(unnamed.get(), path)) return unnamed;
        // The name is taken, so the plain way would fail too. After any other error the unnamed
        // file is dropped and `fill` runs a second time on a new file, so it must be able to start
        // over.
        if (errno == EEXIST) return {};
        // No /proc, or naming not permitted here: the plain way.
    }
    unique_fd fd = open_file(path, access | O_CREAT | O_EXCL, mode);
    if (fd && fill && !fill(fd.get())) {
        // unlink may change errno, and the caller needs the reason that `fill` left.
        const int error = errno;
        ::unlink(path.c_str());
        errno = error;
        return {};
    }
    return fd;
}

// An empty view succeeds without a write. If 4 of 10 bytes are taken, the next turn offers the
// remaining 6; after a failure some bytes may already be written.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

unique_file open_stream(const std::string& path, const char* mode) {
    // The "e" in a mode is the C library's extension for O_CLOEXEC: "r" becomes "re".
    std::string with_cloexec = std::string(mode) + "e";
    return unique_file(std::fopen(path.c_str(), with_cloexec.c_str()));
}

int file_status(const std::string& path, file_info& info) {
    struct stat st;
    if (status_of(path, st) != 0) return -1;
    describe(st, info);
    return 0;
}

int descriptor_status(int fd, file_info& info) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    describe(st, info);
    return 0;
}

int entry_status(const std::string& path, file_info& info) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return -1;
    describe(st, info);
    return 0;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return status_of(path, st) == 0 && S_ISDIR(st.st_mode);
}

int file_access_error(const std::string& path, bool directory) {
    const int mode = directory ? (W_OK | X_OK) : W_OK;
    // AT_EACCESS tests the effective user, as a real open would; without it the real user is
    // tested. The error is the return value here, not -1.
    return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0 ? 0 : errno;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return status_of(path, st) == 0;
}

int make_path(const std::string& dir) {
    // Every prefix that ends before a "/" (and the whole path), from the top down.
    for (std::size_t end = 0; end <= dir.size(); ++end) {
        // For "/a//b" the parts tried are "/a" and then "/a//b". An empty path has no part to try
        // and succeeds.
        if (end < dir.size() && dir[end] != '/') continue;
        if (end == 0 || dir[end - 1] == '/') continue;  // the root, or a doubled "/"
        std::string part = dir.substr(0, end);
        struct stat st;
        if (status_of(part, st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return -1;
            }
            continue;
        }
        if (errno != ENOENT) return -1;
        // Another process may make the directory between the status call and mkdir. EEXIST is
        // therefore success when a directory now stands there.
        if (::mkdir(part.c_str(), 0777) != 0 && !(errno == EEXIST && is_directory(part))) return -1;
    }
    return 0;
}

int make_parent_path(const std::string& file_path) {
    std::optional<std::size_t> sep = last_separator(file_path);
    // A bare name lies in the current directory and "/name" in the root, so there is nothing to
    // make.
    if (!sep || *sep == 0) return 0;
    return make_path(cut_text(file_path.substr(0, *sep), max_path_length));
}

bool create_empty_file(const std::string& path) {
    return bool(open_file(path, O_RDWR | O_CREAT | O_EXCL, 0666));
}

namespace {

// The errno value of a failed call, as an outcome with the system's text.
outcome system_failure() {
    // Read before anything else, because fetching the text may change errno.
    const int code = errno;
    return outcome::failure(system_error_text(code), code);
}

}  // namespace

outcome remove_file(const std::string& path) {
    return ::unlink(path.c_str()) == 0 ? outcome() : system_failure();
}

outcome truncate_existing_file(const std::string& path) {
    // Without O_CREAT a missing file is an error. The descriptor is a temporary, dropped at the
    // end of the statement.
    return open_file(path, O_WRONLY | O_TRUNC) ? outcome() : system_failure();
}

mode_t set_creation_mask(mode_t mask) { return ::umask(mask); }

int set_file_time(const std::string& path, std::time_t when) {
    return set_times(path, when, 0);
}

int set_entry_time(const std::string& path, std::time_t when) {
    return set_times(path, when, AT_SYMLINK_NOFOLLOW);
}

int set_descriptor_time(int fd, std::time_t when) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = when;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    return ::futimens(fd, times) == 0 ? 0 : -1;
}

int rename_file(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

int start_writeback(int fd, uint64_t offset, uint64_t length) {
    // A length of 0 does not mean nothing: sync_file_range then takes everything from the offset
    // to the end of the file.
    return ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                             SYNC_FILE_RANGE_WRITE) == 0
               ? 0
               : -1;
}

int rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only these two errors mean that the flag or the call is not supported. Others, EEXIST among
    // them, are the real answer.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the no-replace flag: a hard link fails when the name exists.
    if (::link(from.c_str(), to.c_str()) != 0) return -1;
    // Between link and unlink the file has both names. If the old one cannot be removed, the new
    // one is taken back so that the caller finds things as they were before the call.
    if (::unlink(from.c_str()) != 0) {
        int code = errno;
        ::unlink(to.c_str());
        errno = code;
        return -1;
    }
    return 0;
}

dir_reader::dir_reader(const std::string& path) : path_(path), dir_(::opendir(path.c_str())) {}

dir_reader::~dir_reader() {
    if (dir_) ::closedir(static_cast<DIR*>(dir_));
}

int dir_reader::status(const std::string& name, file_info& info) const {
    if (!dir_) {
        errno = EBADF;
        return -1;
    }
    struct stat st;
    // The name is resolved from the open directory, so this works even when the directory has been
    // renamed since. Flag 0 follows a symlink.
    if (::fstatat(::dirfd(static_cast<DIR*>(dir_)), name.c_str(), &st, 0) != 0) return -1;
    describe(st, info);
    return 0;
}

bool dir_reader::next(entry& out) {
    // A listing that failed to open behaves as an empty one here; ok() tells the two apart.
    if (!dir_) return false;
    while (struct dirent* e = ::readdir(static_cast<DIR*>(dir_))) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        out.name = std::string(name);
        out.inode = e->d_ino;
        // Some file systems give no type, and for a symlink the type of its target is wanted, so
        // both need a stat by path. Other entries are answered from the listing alone.
        if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK)
            out.is_directory = is_directory(path_ + "/" + out.name);
        else
            out.is_directory = e->d_type == DT_DIR;
        return true;
    }
    return false;
}

}  // namespace vornd
