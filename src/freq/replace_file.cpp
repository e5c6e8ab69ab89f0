// SPDX-License-Identifier: GPL-2.0-or-later
#include "freq/replace_file.h"

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "host/files.h"

namespace vornd::freq {

// Fills a temporary file in the target's own directory, so that the rename stays within one file
// system and replaces the old file in one step.
bool replace_file(const std::string& path, std::string_view text)
{
    std::string temp = path + ".XXXXXX";
    unique_fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return false;
    // The mode is set before the rename, so the file never appears under its final name with
    // mkostemp's narrower 0600.
    if (write_all(fd.get(), text) && ::fchmod(fd.get(), 0640) == 0 &&
        ::rename(temp.c_str(), path.c_str()) == 0)
        return true;
    // unlink may change errno, and the caller needs the first failure's.
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return false;
}

}  // namespace vornd::freq
