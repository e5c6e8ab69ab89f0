// SPDX-License-Identifier: GPL-2.0-or-later
#include "events/flag_file.h"

#include <fcntl.h>

#include <cerrno>

#include "common/clock.h"
#include "host/errors.h"
#include "host/files.h"
#include "log/log.h"

namespace vornd {

// Raises a flag by exclusive creation, falling back to a new file time when the flag already
// exists.
void raise_flag(const std::string& path)
{
    unique_fd created = open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (created) return;
    int error = errno;
    if (error == EEXIST && set_file_time(path, current_time()) == 0) return;
    // After EEXIST the failure to report is that of set_file_time, so errno is read again.
    if (error == EEXIST) error = errno;
    write_log(1, "cannot raise flag %s: %s", path.c_str(), system_error_text(error));
}

}  // namespace vornd
