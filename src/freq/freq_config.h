// SPDX-License-Identifier: GPL-2.0-or-later
// The request processor's configuration (freq.conf): the public directories, the magic
// names, the limits per request for protected and unprotected sessions, the names that
// are never served and the cache directory. One keyword line each; "#" starts a
// comment; words are separated by blanks (a path cannot hold one, since the response
// list could not name it).
//
//   cache DIR                        the file index, the file list and the notices
//                                    (a relative DIR is taken from the working one)
//   public DIR [hidden]              a public directory; "hidden" ones are reached
//                                    only through magic names
//   magic NAME [!PASSWORD] FILE...   NAME stands for the files; FILE is a path in a
//                                    public directory, its last part may hold wildcards
//   never PATTERN...                 file names that are never served
//   limit protected|unprotected [files N] [bytes N[K|M|G]] [time N[s|m|h]]
//
// Errors: read_freq_config gives false and a message naming the line.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vornd::freq {

struct public_dir {
    std::string path;  // as resolved at load: absolute, without symbolic links
    bool searched = true;
};

struct magic_file {
    std::size_t dir = 0;  // index into freq_config::dirs
    std::string pattern;  // a name or a wildcard in that directory
};

struct magic_name {
    std::string name;
    std::string password;  // empty: none
    std::vector<magic_file> files;
};

struct request_limits {
    std::optional<std::uint64_t> files;
    std::optional<std::uint64_t> bytes;
    std::optional<std::uint64_t> seconds;
};

struct freq_config {
    std::string cache_dir = "/var/spool/ftn/freq";
    std::vector<public_dir> dirs;
    std::vector<magic_name> magic;
    std::vector<std::string> never;
    request_limits protected_limits;
    request_limits unprotected_limits;
    std::uint64_t fingerprint = 0;  // of the file's text: a changed file drops the index
};

// The built-in name that stands for the list of every searched directory's files.
inline constexpr const char* files_magic = "FILES";

bool parse_freq_config(const std::string& text, freq_config& out, std::string& error);
bool read_freq_config(const std::string& path, freq_config& out, std::string& error);

// The public directory (its index) that is exactly `real_dir`, or none.
std::optional<std::size_t> find_public_dir(const freq_config& cfg, const std::string& real_dir);

// Whether a file of this name is never served (a `never` pattern, ignoring case).
bool never_served(const freq_config& cfg, const std::string& name);

}  // namespace vornd::freq
