// SPDX-License-Identifier: GPL-2.0-or-later
#include "freq/matching.h"

#include "common/mask.h"
#include "common/text.h"

namespace vornd::freq {

// Turns a requested name into candidates, each a directory's position and a file's position in the
// index. match_name uses the request itself as the mask; find_magic looks for a configured magic
// name, whose own patterns magic_files then runs over the directories they name. Directories of
// the configuration and of the index are paired by position, so both must list them in the same
// order, and candidates mean something only with the index they came from.
std::vector<candidate> match_name(const freq_config& cfg, const file_index& index,
                                  const std::string& requested)
{
    std::vector<candidate> out;
    if (requested.empty() || requested.find_first_of("/\\") != std::string::npos) return out;
    // The two lists run side by side; the shorter one ends the loop, so neither is read past its
    // end.
    for (std::size_t d = 0; d < cfg.dirs.size() && d < index.dirs.size(); ++d) {
        if (!cfg.dirs[d].searched) continue;
        const auto& files = index.dirs[d].files;
        for (std::size_t i = 0; i < files.size(); ++i)
            if (match_mask(requested, files[i].name, true)) out.push_back({d, i});
    }
    return out;
}

const magic_name* find_magic(const freq_config& cfg, const std::string& requested)
{
    // The first entry in configuration order wins. The pointer leads into `cfg`, so it is good
    // only while `cfg.magic` stays unchanged.
    for (const magic_name& m : cfg.magic)
        if (same_name(m.name, requested)) return &m;
    return nullptr;
}

bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && equal_nocase(a, b);
}

std::vector<candidate> magic_files(const file_index& index, const magic_name& magic)
{
    std::vector<candidate> out;
    // A file that two patterns match is listed twice, once for each pattern.
    for (const magic_file& mf : magic.files) {
        if (mf.dir >= index.dirs.size()) continue;
        const auto& files = index.dirs[mf.dir].files;
        for (std::size_t i = 0; i < files.size(); ++i)
            if (match_mask(mf.pattern, files[i].name, true)) out.push_back({mf.dir, i});
    }
    return out;
}

bool password_matches(const std::string& given, const std::string& wanted)
{
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    // A wrong length is only noted here, not returned at once, so the loop below still runs over
    // the whole wanted password.
    unsigned diff = given.size() != wanted.size();
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        // A short password is padded with zeros: "ab" against "abc" compares 0 with "c" in the
        // last round.
        unsigned char g = i < given.size() ? given[i] : 0;
        diff |= unsigned(lower(g) ^ lower(static_cast<unsigned char>(wanted[i])));
    }
    // An empty wanted password matches nothing, not even an empty one given.
    return diff == 0 && !wanted.empty();
}

}  // namespace vornd::freq
