// SPDX-License-Identifier: GPL-2.0-or-later
#include "freq/freq_config.h"

#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <unistd.h>

#include "common/mask.h"
#include "common/text.h"
#include "host/files.h"

namespace vornd::freq {
namespace {

// Configuration files larger than this are refused rather than read.
constexpr std::size_t max_config_size = 1 << 20;

// A "#" counts only at the start of a word: "a#b" stays one word, while "a #b" gives just "a". A
// blank or comment line gives no words.
std::vector<std::string> words_of(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w) {
        if (w[0] == '#') break;
        words.push_back(w);
    }
    return words;
}

// Each byte is mixed in by xor and then a multiplication that wraps, so the order of bytes counts.
// Bytes are taken as unsigned, which gives the same result whether or not char is signed. The
// value is stored in the saved index, so changing this calculation makes current_index list
// everything again once.
std::uint64_t fnv1a(const std::string& text)
{
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Resolves links, "." and "..", which gives each directory a single spelling that find_public_dir
// can compare as plain text. The path must exist.
std::optional<std::string> real_path(const std::string& path, std::string& error)
{
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return std::string(buf);
}

// A decimal number with an optional unit suffix, each unit a multiple of the one
// before it; none on a malformed or overflowing number.
std::optional<std::uint64_t> number_with_unit(const std::string& word,
                                              const std::string& units,
                                              const std::uint64_t* factors)
{
    std::size_t digits = 0;
    while (digits < word.size() && word[digits] >= '0' && word[digits] <= '9') ++digits;
    // Eighteen digits always fit 64 bits, so strtoull cannot overflow below.
    if (digits == 0 || digits > 18) return std::nullopt;
    std::uint64_t value = std::strtoull(word.substr(0, digits).c_str(), nullptr, 10);
    if (digits == word.size()) return value;
    // At most one character may follow the digits: "10M" passes, "10MB" does not.
    if (digits + 1 != word.size()) return std::nullopt;
    std::size_t unit = units.find(static_cast<char>(std::tolower(word.back())));
    // With empty units every suffix ends here, so the null factors given for a count of files are
    // never read.
    if (unit == std::string::npos) return std::nullopt;
    // Checked by division before multiplying. With the factor for "g", 17179869183 is the largest
    // number that passes.
    if (value > UINT64_MAX / factors[unit]) return std::nullopt;
    return value * factors[unit];
}

// Such a name, appended to a directory, cannot lead out of it.
bool plain_name(const std::string& name)
{
    return !name.empty() && name.find_first_of("/\\") == std::string::npos && name != "." &&
           name != "..";
}

// Handles one line at a time and adds to cfg as it goes. On false, error holds a message without
// the line number and cfg may be half changed, so the caller has to drop it.
struct line_reader {
    freq_config& cfg;
    std::string error;

    bool public_line(const std::vector<std::string>& w)
    {
        if (w.size() < 2 || w.size() > 3 || (w.size() == 3 && w[2] != "hidden")) {
            error = "public DIR [hidden]";
            return false;
        }
        auto real = real_path(w[1], error);
        if (!real) return false;
        if (!is_directory(*real)) {
            error = w[1] + ": not a directory";
            return false;
        }
        // Compared after resolving, so a second spelling of the same directory, or a link to it,
        // is found too.
        if (find_public_dir(cfg, *real)) {
            error = w[1] + ": listed twice";
            return false;
        }
        cfg.dirs.push_back({*real, w.size() == 2});
        return true;
    }

    bool magic_line(const std::vector<std::string>& w)
    {
        magic_name m;
        std::size_t first_file = 2;
        // A third word that starts with "!" is the password and moves the files one word on. In
        // "magic NEWS !abc /pub/n.zip" the files start at word 3; without the password they would
        // start at word 2.
        if (w.size() >= 3 && w[2][0] == '!') {
            m.password = w[2].substr(1);
            first_file = 3;
        }
        if (w.size() <= first_file) {
            error = "magic NAME [!PASSWORD] FILE...";
            return false;
        }
        m.name = w[1];
        if (!plain_name(m.name) || m.name.find_first_of("*?[") != std::string::npos) {
            error = m.name + ": a magic name is a plain name without wildcards";
            return false;
        }
        // Refused because the built-in list already answers to this name, in any mix of case.
        if (equal_nocase(m.name, files_magic)) {
            error = std::string(files_magic) + " is the built-in file list";
            return false;
        }
        for (const magic_name& other : cfg.magic)
            if (equal_nocase(other.name, m.name)) {
                error = m.name + ": defined twice";
                return false;
            }
        for (std::size_t i = first_file; i < w.size(); ++i) {
            auto slash = w[i].rfind('/');
            // The last part is checked before anything is resolved; a path that ends in "/" has an
            // empty one and is refused.
            if (slash == std::string::npos || !plain_name(w[i].substr(slash + 1))) {
                error = w[i] + ": a magic file is a path in a public directory";
                return false;
            }
            // Only the directory is resolved, since the last part may be a wildcard and need not
            // match a file yet. For "/a.zip" the part before the slash is empty, so the root is
            // given instead.
            auto real = real_path(slash == 0 ? "/" : w[i].substr(0, slash), error);
            if (!real) return false;
            // The directory has to equal a public one; lying somewhere below it is not enough.
            // Only those read so far are known, so the "public" line must come first.
            auto dir = find_public_dir(cfg, *real);
            if (!dir) {
                error = w[i] + ": not in a public directory listed before it";
                return false;
            }
            m.files.push_back({*dir, w[i].substr(slash + 1)});
        }
        cfg.magic.push_back(std::move(m));
        return true;
    }

    bool limit_line(const std::vector<std::string>& w)
    {
        // Each factor stands at the position of its letter in the unit string passed with it
        // below, so "10M" is 10 times 1048576, or 10485760 bytes.
        static const std::uint64_t byte_factors[] = {1024, 1024ull * 1024, 1024ull * 1024 * 1024};
        static const std::uint64_t time_factors[] = {1, 60, 3600};
        // Keyword, kind and then pairs always make an even number of words. A line with no pairs
        // passes and changes nothing.
        if (w.size() < 2 || (w[1] != "protected" && w[1] != "unprotected") || w.size() % 2 != 0) {
            error = "limit protected|unprotected [files N] [bytes N] [time N]";
            return false;
        }
        request_limits& l = w[1] == "protected" ? cfg.protected_limits : cfg.unprotected_limits;
        // Only the limits named are set, so several lines for one kind add up, and a later value
        // replaces an earlier one.
        for (std::size_t i = 2; i + 1 < w.size(); i += 2) {
            std::optional<std::uint64_t> v;
            if (w[i] == "files") v = l.files = number_with_unit(w[i + 1], "", nullptr);
            else if (w[i] == "bytes") v = l.bytes = number_with_unit(w[i + 1], "kmg", byte_factors);
            else if (w[i] == "time") v = l.seconds = number_with_unit(w[i + 1], "smh", time_factors);
            else {
                error = w[i] + ": not files, bytes or time";
                return false;
            }
            if (!v) {
                error = w[i + 1] + ": not a " + w[i] + " limit";
                return false;
            }
        }
        return true;
    }

    // Expects at least one word; parse_freq_config skips empty lines before calling it.
    bool line(const std::vector<std::string>& w)
    {
        const std::string& key = w[0];
        if (key == "public") return public_line(w);
        if (key == "magic") return magic_line(w);
        if (key == "limit") return limit_line(w);
        if (key == "never") {
            // Patterns from several lines are collected, not replaced.
            cfg.never.insert(cfg.never.end(), w.begin() + 1, w.end());
            return true;
        }
        if (key == "cache") {
            if (w.size() != 2) {
                error = "cache DIR";
                return false;
            }
            cfg.cache_dir = w[1];
            char cwd[PATH_MAX];
            // Made absolute at once, so a later change of working directory does not move the
            // cache. With /var as the working directory, "cache spool" gives "/var/spool". Unlike
            // a public directory it need not exist yet, so it is not resolved.
            if (w[1][0] != '/' && ::getcwd(cwd, sizeof cwd)) cfg.cache_dir = std::string(cwd) + "/" + w[1];
            return true;
        }
        error = key + ": unknown keyword";
        return false;
    }
};

}  // namespace

// Stops at the first bad line. The result is built in a local cfg that the reader refers to, and
// out is replaced only when every line was accepted.
bool parse_freq_config(const std::string& text, freq_config& out, std::string& error)
{
    freq_config cfg;
    // Taken over the raw text, so even an edited comment makes the saved index unusable.
    cfg.fingerprint = fnv1a(text);
    line_reader reader{cfg, {}};
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        auto w = words_of(line);
        if (w.empty()) continue;
        if (!reader.line(w)) {
            error = "line " + std::to_string(number) + ": " + reader.error;
            return false;
        }
    }
    out = std::move(cfg);
    return true;
}

bool read_freq_config(const std::string& path, freq_config& out, std::string& error)
{
    unique_file f = open_stream(path, "r");
    if (!f) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
        text.append(buf, n);
        // Checked after each block, so a file without an end is given up soon after the limit is
        // passed.
        if (text.size() > max_config_size) {
            error = path + ": larger than 1 MiB";
            return false;
        }
    }
    // fread returns 0 both at the end and on an error; without this test a file read in part would
    // pass as a shorter configuration.
    if (std::ferror(f.get())) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!parse_freq_config(text, out, error)) {
        // Puts the path before the line number and message that parsing left in error.
        error = path + ": " + error;
        return false;
    }
    return true;
}

std::optional<std::size_t> find_public_dir(const freq_config& cfg, const std::string& real_dir)
{
    for (std::size_t i = 0; i < cfg.dirs.size(); ++i)
        if (cfg.dirs[i].path == real_dir) return i;
    return std::nullopt;
}

bool never_served(const freq_config& cfg, const std::string& name)
{
    for (const std::string& p : cfg.never)
        if (match_mask(p, name, true)) return true;
    return false;
}

}  // namespace vornd::freq
