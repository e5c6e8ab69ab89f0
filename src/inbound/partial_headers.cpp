// SPDX-License-Identifier: GPL-2.0-or-later
#include "inbound/partial_headers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "common/text.h"
#include "host/files.h"

namespace vornd {

namespace {

using steady = std::chrono::steady_clock;

constexpr size_t header_line_size = 340;  // the first line is read up to 339 characters
constexpr auto relist_interval = std::chrono::milliseconds(200);

struct known_header {
    ino_t inode = 0;
    std::string line;
    bool complete = false;  // false: read again from disk at every search
};

// What the process knows of one directory. While a listing runs, the process's own
// changes are also kept in `journal`, to be applied over the listing's result.
struct directory_memory {
    std::map<std::string, known_header> headers;  // in name order
    std::unordered_multimap<std::string, std::string> by_first_word;  // -> entry
    std::unordered_multimap<std::string, std::string> by_address;     // key -> entry
    std::set<std::string> odd_address;  // entries whose address has no key
    std::set<std::string> unfinished;  // entries whose line is not complete
    bool listed = false;
    bool stale = false;           // a confirmation failed: list from disk next time
    timespec mtime{};             // the directory's, when the last listing began
    steady::time_point listed_at{};
    bool listing = false;         // a listing runs now
    std::vector<std::pair<std::string, std::optional<known_header>>> journal;
};

std::mutex memory_lock;

std::unordered_map<std::string, directory_memory>& memories()
{
    // Never destroyed: made at a session's first offer, after the exit routine was set
    // up, it would otherwise go before that routine has waited for the sessions.
    static auto* all = new std::unordered_map<std::string, directory_memory>;
    return *all;
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_header_name(std::string_view name)
{
    if (name.size() != 11) return false;
    for (size_t i = 0; i < 8; ++i)
        if (!is_hex_digit(name[i])) return false;
    return equal_nocase(name.substr(8), ".hr");
}

// A line that its writer has finished: it ends with its line end, or fills the room.
bool complete_line(const std::string& line)
{
    return !line.empty() && (line.back() == '\n' || line.size() == header_line_size - 1);
}

bool same_time(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The first line of the header at `path`; false (errno set) when it cannot be opened
// or is not a regular file: a planted symlink is not followed (ELOOP), and a FIFO or a
// directory under a header's name is not read (EPERM, EISDIR).
bool read_first_line(const std::string& path, std::string& line, ino_t* inode = nullptr)
{
    unique_fd fd = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EPERM;
        return false;
    }
    if (inode) *inode = st.st_ino;
    unique_file f(::fdopen(fd.get(), "r"));
    if (!f) return false;
    fd.release();
    char buf[header_line_size];
    line = std::fgets(buf, sizeof buf, f.get()) ? buf : "";
    return true;
}

void read_header(const std::string& dir, partial_header& h)
{
    if (!read_first_line(dir + "/" + h.entry, h.line)) {
        h.readable = false;
        h.error = errno;
    }
}

// Splits "dir/entry".
std::pair<std::string, std::string> split_path(const std::string& hr_path)
{
    size_t slash = hr_path.find_last_of('/');
    if (slash == std::string::npos) return {".", hr_path};
    return {hr_path.substr(0, slash), hr_path.substr(slash + 1)};
}

// The announced name: the line's first word.
std::string first_word_of(const std::string& line)
{
    size_t begin = line.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    size_t end = line.find_first_of(" \t\r\n", begin);
    return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The line's fourth word (the address) as a key: "" when it is not of the plain form.
std::string address_key_of(const std::string& line)
{
    size_t at = 0;
    std::string_view word;
    for (int i = 0; i < 4; ++i) {
        size_t begin = line.find_first_not_of(" \t\r\n", at);
        if (begin == std::string::npos) return {};
        size_t end = line.find_first_of(" \t\r\n", begin);
        if (end == std::string::npos) end = line.size();
        word = std::string_view(line).substr(begin, end - begin);
        at = end;
    }
    word = word.substr(0, word.find('@'));
    long numbers[4] = {0, 0, 0, 0};
    const char separators[3] = {':', '/', '.'};
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        size_t digits = 0;
        long value = 0;
        while (pos < word.size() && word[pos] >= '0' && word[pos] <= '9' && digits < 6) {
            value = value * 10 + (word[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0) return {};
        numbers[part] = value;
        if (pos == word.size()) {
            if (part < 2) return {};
            break;
        }
        if (part == 3 || word[pos] != separators[part]) return {};
        ++pos;
    }
    return partial_address_key(static_cast<int>(numbers[0]), static_cast<int>(numbers[1]),
                               static_cast<int>(numbers[2]), static_cast<int>(numbers[3]));
}

template <typename Map>
void unlink_entry(Map& map, const std::string& key, const std::string& entry)
{
    auto range = map.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == entry) {
            map.erase(it);
            return;
        }
}

void link_header(directory_memory& memory, const std::string& entry, const known_header& header)
{
    memory.by_first_word.emplace(first_word_of(header.line), entry);
    if (std::string key = address_key_of(header.line); !key.empty())
        memory.by_address.emplace(std::move(key), entry);
    else
        memory.odd_address.insert(entry);
    if (!header.complete) memory.unfinished.insert(entry);
}

void set_header(directory_memory& memory, const std::string& entry, std::optional<known_header> header)
{
    auto it = memory.headers.find(entry);
    if (it != memory.headers.end()) {
        unlink_entry(memory.by_first_word, first_word_of(it->second.line), entry);
        unlink_entry(memory.by_address, address_key_of(it->second.line), entry);
        memory.odd_address.erase(entry);
        memory.unfinished.erase(entry);
        memory.headers.erase(it);
    }
    if (!header) return;
    link_header(memory, entry, *header);
    memory.headers.emplace(entry, std::move(*header));
}

// Records an own change of `entry` (a header, or none when it was removed).
void apply_own_change(directory_memory& memory, const std::string& entry,
                      std::optional<known_header> header)
{
    if (memory.listing) memory.journal.emplace_back(entry, header);
    set_header(memory, entry, std::move(header));
}

// Lists `dir` from disk into `out` and, when it could, into the memory.
bool list_from_disk(const std::string& dir, directory_memory& memory,
                    std::unique_lock<std::mutex>& lock, std::vector<partial_header>& out)
{
    struct stat dir_status {};
    bool have_time = ::stat(dir.c_str(), &dir_status) == 0;
    bool record = !memory.listing;  // one listing at a time keeps the memory
    if (record) {
        memory.listing = true;
        memory.journal.clear();
    }
    std::map<std::string, known_header> kept = memory.headers;
    lock.unlock();

    std::vector<ino_t> inodes;
    bool listed = false;
    int error = 0;
    {
        dir_reader listing(dir);
        listed = listing.ok();
        error = errno;
        dir_reader::entry entry;
        while (listed && listing.next(entry)) {
            // A directory under a header's name is listed too: reading it fails, and
            // the search reports it instead of passing over it in silence.
            if (!is_header_name(entry.name)) continue;
            partial_header h;
            h.entry = std::move(entry.name);
            out.push_back(std::move(h));
            inodes.push_back(entry.inode);
        }
    }
    std::map<std::string, known_header> fresh;
    bool unreadable = false;
    for (size_t i = 0; i < out.size(); ++i) {
        auto it = kept.find(out[i].entry);
        if (it != kept.end() && it->second.complete && it->second.inode == inodes[i]) {
            out[i].line = it->second.line;
        } else {
            read_header(dir, out[i]);
        }
        if (out[i].readable)
            fresh[out[i].entry] = known_header{inodes[i], out[i].line, complete_line(out[i].line)};
        else
            unreadable = true;
    }

    lock.lock();
    if (!record) return listed || (errno = error, false);
    memory.listing = false;
    if (!listed) {
        memory.journal.clear();
        errno = error;
        return false;
    }
    for (auto& [entry, header] : memory.journal) {
        if (header)
            fresh[entry] = *header;
        else
            fresh.erase(entry);
    }
    memory.journal.clear();
    memory.headers = std::move(fresh);
    memory.by_first_word.clear();
    memory.by_address.clear();
    memory.odd_address.clear();
    memory.unfinished.clear();
    for (const auto& [entry, header] : memory.headers) link_header(memory, entry, header);
    memory.listed = have_time;
    // A header that could not be read is not remembered: the next listing reads the
    // disk again rather than leave it out.
    memory.stale = unreadable;
    memory.mtime = dir_status.st_mtim;
    memory.listed_at = steady::now();
    return true;
}


bool passes(const partial_header& h, const header_filter& filter)
{
    if (!h.readable) return true;
    if (filter.name && first_word_of(h.line) != *filter.name) return false;
    if (filter.address_keys) {
        std::string key = address_key_of(h.line);
        return key.empty() || std::find(filter.address_keys->begin(), filter.address_keys->end(), key) !=
                                  filter.address_keys->end();
    }
    return true;
}

void keep_passing(std::vector<partial_header>& out, const header_filter& filter)
{
    std::erase_if(out, [&](const partial_header& h) { return !passes(h, filter); });
}

}  // namespace

std::string partial_address_key(int zone, int net, int node, int point)
{
    return std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node) + "." +
           std::to_string(point);
}

bool list_partial_headers(const std::string& dir, std::vector<partial_header>& out, bool from_disk,
                          const header_filter& filter)
{
    out.clear();
    struct stat dir_status {};
    if (::stat(dir.c_str(), &dir_status) != 0) return false;

    std::unique_lock lock(memory_lock);
    directory_memory& memory = memories()[dir];
    // While another session lists the directory, what memory holds is as recent as
    // that listing's start, give or take: it serves.
    bool current = memory.listed && !from_disk &&
                   (memory.listing || (!memory.stale && (same_time(memory.mtime, dir_status.st_mtim) ||
                                                         steady::now() - memory.listed_at < relist_interval)));
    if (!current) {
        bool listed = list_from_disk(dir, memory, lock, out);
        if (listed) keep_passing(out, filter);
        return listed;
    }

    // The candidates: by name, else by address, else all; those still being written
    // too, since their line may yet pass.
    std::set<std::string> chosen(memory.unfinished);
    if (filter.name) {
        auto range = memory.by_first_word.equal_range(*filter.name);
        for (auto it = range.first; it != range.second; ++it) chosen.insert(it->second);
    } else if (filter.address_keys) {
        for (const std::string& key : *filter.address_keys) {
            auto range = memory.by_address.equal_range(key);
            for (auto it = range.first; it != range.second; ++it) chosen.insert(it->second);
        }
        chosen.insert(memory.odd_address.begin(), memory.odd_address.end());
    } else {
        for (const auto& [entry, header] : memory.headers) chosen.insert(entry);
    }
    std::vector<size_t> unfinished;
    out.reserve(chosen.size());
    for (const std::string& entry : chosen) {
        const known_header& header = memory.headers[entry];
        partial_header h;
        h.entry = entry;
        h.line = header.line;
        if (!header.complete) unfinished.push_back(out.size());
        out.push_back(std::move(h));
    }
    lock.unlock();
    for (size_t i : unfinished) read_header(dir, out[i]);
    keep_passing(out, filter);
    return true;
}

bool confirm_partial_header(const std::string& hr_path, const std::string& line)
{
    std::string on_disk;
    ino_t inode = 0;
    if (read_first_line(hr_path, on_disk, &inode) && on_disk == line) return true;
    auto [dir, entry] = split_path(hr_path);
    std::lock_guard lock(memory_lock);
    directory_memory& memory = memories()[dir];
    apply_own_change(memory, entry, std::nullopt);
    memory.stale = true;
    return false;
}

void note_partial_header(const std::string& hr_path, const std::string& line)
{
    struct stat st {};
    if (::stat(hr_path.c_str(), &st) != 0) return;
    auto [dir, entry] = split_path(hr_path);
    std::lock_guard lock(memory_lock);
    apply_own_change(memories()[dir], entry, known_header{st.st_ino, line, complete_line(line)});
}

void forget_partial_header(const std::string& hr_path)
{
    auto [dir, entry] = split_path(hr_path);
    std::lock_guard lock(memory_lock);
    apply_own_change(memories()[dir], entry, std::nullopt);
}

void forget_partial_headers(const std::string& dir)
{
    std::lock_guard lock(memory_lock);
    memories().erase(dir);
}

}  // namespace vornd
