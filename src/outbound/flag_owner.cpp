// SPDX-License-Identifier: GPL-2.0-or-later
#include "outbound/flag_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "host/errors.h"
#include "host/files.h"
#include "host/processes.h"
#include "log/log.h"

namespace vornd {

namespace {

// Checked before the digits are added up: the largest number let through, 9999999999, fits a
// 64-bit long.
constexpr std::size_t max_owner_digits = 10;

// Text and identity come from one open descriptor, so they belong to the same file even if the
// path is given to another meanwhile.
struct flag_content {
    std::string text;
    dev_t device = 0;
    ino_t inode = 0;
};

// The first bytes of a regular file, with its identity; false when it cannot be read.
bool read_flag(const std::string& path, flag_content& out) {
    // A symbolic link is refused, and O_NONBLOCK keeps the open from hanging on a FIFO without a
    // writer; the fstat test then turns away whatever is not a regular file.
    unique_fd fd = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char buf[32];
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0) return false;
    out.text.assign(buf, static_cast<std::size_t>(got));
    out.device = st.st_dev;
    out.inode = st.st_ino;
    return true;
}

// Uses lstat, so a symbolic link now at the path is compared as itself and not as the file it
// points to.
bool same_file(const std::string& path, const flag_content& flag) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_dev == flag.device && st.st_ino == flag.inode;
}

}  // namespace

std::optional<long> parse_flag_owner(std::string_view content) {
    // Other programs write the number right-aligned in a field ("     14436\n").
    constexpr std::string_view white = " \t\r\n";
    const std::size_t first = content.find_first_not_of(white);
    if (first == std::string_view::npos) return std::nullopt;
    // For "     14436\n" the first digit is at 5 and the last at 9, so 9 + 1 - 5 = 5 characters
    // remain.
    content = content.substr(first, content.find_last_not_of(white) + 1 - first);
    if (content.empty() || content.size() > max_owner_digits) return std::nullopt;
    long pid = 0;
    for (char c : content) {
        // Digits only: a sign or a blank between two numbers, as in "-5" or "12 34", makes the
        // whole content unreadable as an owner.
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    if (pid <= 0) return std::nullopt;
    return pid;
}

bool read_flag_owner(const std::string& path, std::string& owner, dev_t& device, ino_t& inode) {
    flag_content flag;
    if (!read_flag(path, flag)) return false;
    const std::optional<long> pid = parse_flag_owner(flag.text);
    // Content without a valid number still counts as read; false is kept for a file that cannot be
    // read.
    owner = pid ? std::to_string(*pid) : "unknown";
    device = flag.device;
    inode = flag.inode;
    return true;
}

// The callers in busy.cpp hold the path lock, which orders only this process's threads. Against
// other processes the flag is first renamed aside and its identity compared, since unlinking by
// path could delete a flag made after the read.
bool remove_flag_of_ended_process(const std::string& path,
                                  const std::function<bool(dev_t, ino_t)>& held_here) {
    flag_content flag;
    if (!read_flag(path, flag)) return false;
    std::optional<long> owner = parse_flag_owner(flag.text);
    if (!owner) return false;
    // This process is plainly running, so for its own id the table decides: a flag it does not
    // hold was left by an earlier process with the same id.
    if (*owner == static_cast<long>(::getpid()) ? held_here(flag.device, flag.inode)
                                                 : process_running(*owner))
        return false;

    const std::string aside = path + ".ended-" + std::to_string(::getpid());
    if (rename_no_replace(path, aside) != 0) return false;
    if (!same_file(aside, flag)) {
        // Another process replaced the flag after it was read: that one is live.
        if (rename_no_replace(aside, path) != 0)
            write_log(1, "cannot put back %s: %s", path.c_str(), system_error_text(errno));
        return false;
    }
    if (::unlink(aside.c_str()) != 0) {
        write_log(1, "error unlinking `%s': %s", aside.c_str(), system_error_text(errno));
        return false;
    }
    write_log(2, "removed %s: process %ld is not running", path.c_str(), *owner);
    return true;
}

}  // namespace vornd
