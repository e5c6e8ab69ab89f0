#include "freq/bounded_read.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/files.h"

namespace vornd::freq {

bool read_bounded(const std::string& path, std::size_t limit, std::string& out)
{
    unique_fd fd = open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    out.clear();
    char buf[16384];
    while (out.size() < limit) {
        ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace vornd::freq
