// SPDX-License-Identifier: GPL-2.0-or-later
// The header lines of the partial files in a temporary inbound, kept in memory for the
// search that every offered file makes, so that a search does not list the directory
// and read every header on disk.
//
// What is kept is checked against the disk: the pairs this process makes and removes
// are entered and forgotten as it does so; the directory is listed again when its
// modification time has changed since the last listing and that listing is older than
// a fifth of a second, which brings in what other programs did; and `confirm_partial_header`
// reads a header from disk before the caller relies on it. A header is written once,
// when its pair is made, and never changed, so a header under the same name and inode
// as before has the same line. A header whose line is empty or has no line end yet
// (another program may be writing it) is read from disk at every search.
//
// Thread-safe: sessions call it at once; the memory has its own lock, held only for
// look-ups and updates, never while reading the disk or logging.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace vornd {

struct partial_header {
    std::string entry;      // the header's name in the directory ("0123abcd.hr")
    std::string line;       // its first line, at most 339 characters
    bool readable = true;   // false: it could not be opened, `error` says why
    int error = 0;
};

// Which headers a search needs; an empty filter takes all.
struct header_filter {
    const std::string* name = nullptr;  // only lines whose first word (the announced name) is this
    // Only lines whose address (the fourth word) may be one of these, given as
    // partial_address_key makes them; a line whose address is not of the plain form
    // "zone:net/node[.point][@domain]" is always taken.
    const std::vector<std::string>* address_keys = nullptr;
};

// "zone:net/node.point", the numbers of an address, for header_filter.
std::string partial_address_key(int zone, int net, int node, int point);

// Every entry of `dir` named like a header (eight hexadecimal digits and ".hr" in any
// case) with its first line, as far as `filter` takes it (one that is not a regular
// file, a symlink among them, comes back unreadable and is never followed):
// from memory when that is known to be current, else listed and read from disk;
// `from_disk` lists it in any case. False (errno set) when the directory cannot be
// listed.
bool list_partial_headers(const std::string& dir, std::vector<partial_header>& out,
                          bool from_disk = false, const header_filter& filter = {});

// Reads the header at `hr_path` from disk: true when it exists with the line `line`.
// Otherwise it is forgotten, and the next listing comes from disk.
bool confirm_partial_header(const std::string& hr_path, const std::string& line);

// The process made the header at `hr_path` (a complete line), or removed it.
void note_partial_header(const std::string& hr_path, const std::string& line);
void forget_partial_header(const std::string& hr_path);

// Forgets all that is kept for `dir` (for callers that change headers in place).
void forget_partial_headers(const std::string& dir);

}  // namespace vornd
