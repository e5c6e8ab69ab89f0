// SPDX-License-Identifier: GPL-2.0-or-later
// Whether a file of a public directory may be served, and the path the daemon is to
// send. Nothing outside the public directories is served: the name must be a plain
// name (no "/", not "." or ".."); a symbolic link is followed only when its target is
// a plain file directly in a public directory (and, from a searched directory, in a
// searched one, so that a link cannot uncover a hidden file); the file itself is
// opened without following a link and without blocking, and must be a regular file
// by the status of the open file. A `never` name is refused, the link's and the
// target's alike. The path given names the file itself, without a link in it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "freq/freq_config.h"

namespace vornd::freq {

struct servable_file {
    std::string path;  // the public directory's path, "/" and the file's name
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
};

std::optional<servable_file> check_servable(const freq_config& cfg, std::size_t dir,
                                            const std::string& name);

// A name the response list can carry and a public directory may hold: not empty,
// without "/", blanks or control characters, not "." or "..".
bool listable_name(const std::string& name);

}  // namespace vornd::freq
