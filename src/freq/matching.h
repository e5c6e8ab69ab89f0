// SPDX-License-Identifier: GPL-2.0-or-later
// Which files a requested name stands for. A name (or a wildcard: "*", "?" and
// "[...]") is matched against the files of the searched public directories, ignoring
// case; a name with "/" or "\" matches nothing. A magic name is found by its name,
// ignoring case, and stands for the files its patterns match in their directories,
// hidden ones too.
#pragma once
#include <string>
#include <vector>

#include "freq/file_index.h"
#include "freq/freq_config.h"

namespace vornd::freq {

// A file of the index: its directory and its place among that directory's entries.
struct candidate {
    std::size_t dir = 0;
    std::size_t file = 0;
};

// In directory order, each directory's files in index order.
std::vector<candidate> match_name(const freq_config& cfg, const file_index& index,
                                  const std::string& requested);

const magic_name* find_magic(const freq_config& cfg, const std::string& requested);

// Whether two names are the same ignoring case: every byte counts, a NUL too.
bool same_name(std::string_view a, std::string_view b);

std::vector<candidate> magic_files(const file_index& index, const magic_name& magic);

// Whether the password given matches the wanted one, ignoring case; the time taken does
// not depend on where they differ.
bool password_matches(const std::string& given, const std::string& wanted);

}  // namespace vornd::freq
