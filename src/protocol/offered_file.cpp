// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/offered_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "common/words.h"
#include "host/files.h"
#include "inbound/receiving.h"

namespace vornd {

// Matches a peer's answer to an offered file, and opens a file for sending, filling in the size
// and time that the match compares.
bool same_file(const transfer_file& f, const file_words& w)
{
    if (f.net_name.empty() || f.size != w.size || f.time != w.time) return false;
    // Names that differ only in how they are escaped still match.
    return f.net_name == w.name || unescape_text(f.net_name) == unescape_text(w.name);
}

bool open_send_file(transfer_file& f, const std::string& path)
{
    f.file = open_stream(path, "rb");
    if (!f.file) return false;
    struct stat st {};
    if (::fstat(fileno(f.file.get()), &st) != 0) {
        // Closing the stream may change errno, which the caller reads, so the value from fstat is
        // put back afterwards.
        int err = errno;
        f.file.reset();
        errno = err;
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        f.file.reset();
        errno = EISDIR;
        return false;
    }
    // Unbuffered: a data frame is one read into the output buffer, with no copy.
    std::setvbuf(f.file.get(), nullptr, _IONBF, 0);
    f.size = st.st_size;
    f.time = static_cast<int32_t>(st.st_mtime);
    return true;
}

}  // namespace vornd
