// SPDX-License-Identifier: GPL-2.0-or-later
#include "runtime/file_actions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "host/errors.h"
#include "host/files.h"
#include "log/log.h"

namespace vornd {

namespace {

// Whether a failed unlink may succeed later (the file is in use or locked).
bool unlink_may_pass_later(int code) { return code == EPERM || code == EACCES || code == EAGAIN; }

}  // namespace

// The result says whether this call created the file, not whether the process id got into it: a
// failed or short write is logged at level 2 and still gives true.
bool write_pid_file(const std::string& path, int level) {
    // O_EXCL joins the existence test and the creation into one step, so of two processes racing
    // for the path only one succeeds.
    unique_fd fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!fd) {
        write_log(level, "Can't create %s: %s", path.c_str(), system_error_text(errno));
        return false;
    }
    std::string text = std::to_string(::getpid()) + "\n";
    ssize_t wrote = ::write(fd.get(), text.data(), text.size());
    // The negative case is tested first because the cast to size_t below would turn -1 into a huge
    // count.
    if (wrote < 0)
        write_log(2, "Can't write to %s (handle %d): %s", path.c_str(), fd.get(), system_error_text(errno));
    else if (std::size_t(wrote) != text.size())
        write_log(2, "Can't write %d bytes to %s, wrote only %d", int(text.size()), path.c_str(), int(wrote));
    else
        write_log(5, "created %s", path.c_str());
    return true;
}

int delete_file(const std::string& path) {
    if (const outcome removed = remove_file(path); !removed) {
        write_log(1, "error unlinking `%s': %s", path.c_str(), removed.text().c_str());
        return -1;
    }
    write_log(5, "unlinked `%s'", path.c_str());
    return 0;
}

int delete_file_retry(const std::string& path) {
    constexpr int attempts = 5;
    for (int attempt = 1;; ++attempt) {
        const outcome removed = remove_file(path);
        if (removed) {
            write_log(6, "unlinked `%s'", path.c_str());
            return 0;
        }
        // Only errors that may pass are retried; others end the loop on the first attempt. With
        // five attempts there are at most four sleeps, so the calling thread can be held for about
        // four seconds.
        if (attempt == attempts || !unlink_may_pass_later(removed.code())) {
            write_log(1, "error unlinking `%s': %s", path.c_str(), removed.text().c_str());
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// Makes a single attempt, like delete_file, and logs one line whichever way it ends.
int truncate_file(const std::string& path) {
    if (const outcome cut = truncate_existing_file(path); !cut) {
        write_log(1, "cannot truncate `%s': %s", path.c_str(), cut.text().c_str());
        return -1;
    }
    write_log(4, "truncated %s", path.c_str());
    return 0;
}

}  // namespace vornd
