// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/user_name.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace vornd {

std::string this_user_name()
{
    const uid_t uid = ::geteuid();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may give -1 when there is no fixed limit; 16384 bytes serve then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A missing entry also returns 0 but leaves found null; pw_name points into buffer, hence the
    // copy.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return std::to_string(uid);
}

}  // namespace vornd
