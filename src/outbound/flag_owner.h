// SPDX-License-Identifier: GPL-2.0-or-later
// The writer of a busy or call flag, named by the process id the flag holds, and the
// removal of a flag whose writer has ended. Only for an outbound that no other host
// uses: a process id means something only on the host that wrote it.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vornd {

// The process id of a flag's content: decimal digits, as flags are written ("%u\n"),
// with any blanks, tabs and line ends around them ("     14436\n", as other programs
// write it, "\r\n", or none). None for anything else, an empty flag among them (its
// writer may not have written it yet).
std::optional<long> parse_flag_owner(std::string_view content);

// The process id a flag at `path` names, as text ("unknown" when its content is no
// process id), with the flag's identity; false when it is no regular file that can be
// read.
bool read_flag_owner(const std::string& path, std::string& owner, dev_t& device, ino_t& inode);

// Removes the flag at `path` when its content is a process id and that process does
// not run on this host, with "removed %s: process %ld is not running" at level 2.
// `held_here` tells whether the file (device, inode) is a flag this process holds; a
// flag with this process's own id that it does not hold was left by an earlier
// process of the same id. The file is moved aside before it is deleted, so a flag
// another process made in its place in the meantime is put back, never deleted.
// True when the flag is gone.
bool remove_flag_of_ended_process(const std::string& path,
                                  const std::function<bool(dev_t, ino_t)>& held_here);

}  // namespace vornd
