// SPDX-License-Identifier: GPL-2.0-or-later
#include "freq/bounded_read.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/files.h"

namespace vornd::freq {

// Opens and reads one regular file into memory, with the caller's limit as the ceiling on both the
// bytes read and the buffer. The file's size only sets the first buffer, since the file may grow
// or report a wrong size while it is read. Content past the limit is left out and still counts as
// success.
bool read_bounded(const std::string& path, std::size_t limit, std::string& out)
{
    unique_fd fd = open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return false;
    // Checked on the open descriptor rather than the path, so the file tested is the one read.
    // fstat succeeded here, so errno has to be set by hand.
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    // Read straight into the text, sized from the file's status, in large steps.
    out.assign(std::min<std::size_t>(limit, std::size_t(st.st_size) + 1), '\0');
    std::size_t have = 0;
    while (have < limit) {
        if (have == out.size()) out.resize(std::min(limit, out.size() * 2 + 4096));
        ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    return true;
}

}  // namespace vornd::freq
