#include "inbound/partial_headers.h"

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
    static std::unordered_map<std::string, directory_memory> all;
    return all;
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

// The first line of the header at `path`; false (errno set) when it cannot be opened.
bool read_first_line(const std::string& path, std::string& line, ino_t* inode = nullptr)
{
    unique_file f = open_stream(path, "r");
    if (!f) return false;
    if (inode) {
        struct stat st {};
        *inode = ::fstat(fileno(f.get()), &st) == 0 ? st.st_ino : 0;
    }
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

void unlink_first_word(directory_memory& memory, const std::string& entry, const std::string& line)
{
    auto range = memory.by_first_word.equal_range(first_word_of(line));
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == entry) {
            memory.by_first_word.erase(it);
            return;
        }
}

void set_header(directory_memory& memory, const std::string& entry, std::optional<known_header> header)
{
    auto it = memory.headers.find(entry);
    if (it != memory.headers.end()) {
        unlink_first_word(memory, entry, it->second.line);
        memory.unfinished.erase(entry);
        memory.headers.erase(it);
    }
    if (!header) return;
    memory.by_first_word.emplace(first_word_of(header->line), entry);
    if (!header->complete) memory.unfinished.insert(entry);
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
            if (entry.is_directory || !is_header_name(entry.name)) continue;
            partial_header h;
            h.entry = std::move(entry.name);
            out.push_back(std::move(h));
            inodes.push_back(entry.inode);
        }
    }
    std::map<std::string, known_header> fresh;
    for (size_t i = 0; i < out.size(); ++i) {
        auto it = kept.find(out[i].entry);
        if (it != kept.end() && it->second.complete && it->second.inode == inodes[i]) {
            out[i].line = it->second.line;
        } else {
            read_header(dir, out[i]);
        }
        if (out[i].readable)
            fresh[out[i].entry] = known_header{inodes[i], out[i].line, complete_line(out[i].line)};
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
    memory.unfinished.clear();
    for (const auto& [entry, header] : memory.headers) {
        memory.by_first_word.emplace(first_word_of(header.line), entry);
        if (!header.complete) memory.unfinished.insert(entry);
    }
    memory.listed = have_time;
    memory.stale = false;
    memory.mtime = dir_status.st_mtim;
    memory.listed_at = steady::now();
    return true;
}

}  // namespace

// Keeps in `out` only the headers whose line begins with `word`.
void keep_first_word(std::vector<partial_header>& out, const std::string& word)
{
    std::erase_if(out, [&](const partial_header& h) { return h.readable && first_word_of(h.line) != word; });
}

bool list_partial_headers(const std::string& dir, std::vector<partial_header>& out, bool from_disk,
                          const std::string* first_word)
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
        if (listed && first_word) keep_first_word(out, *first_word);
        return listed;
    }

    std::vector<size_t> unfinished;
    auto take = [&](const std::string& entry, const known_header& header) {
        partial_header h;
        h.entry = entry;
        h.line = header.line;
        if (!header.complete) unfinished.push_back(out.size());
        out.push_back(std::move(h));
    };
    if (first_word) {
        auto range = memory.by_first_word.equal_range(*first_word);
        for (auto it = range.first; it != range.second; ++it) take(it->second, memory.headers[it->second]);
        // Headers still being written may yet begin with the word.
        for (const std::string& entry : memory.unfinished) {
            const known_header& header = memory.headers[entry];
            if (first_word_of(header.line) != *first_word) take(entry, header);
        }
    } else {
        out.reserve(memory.headers.size());
        for (const auto& [entry, header] : memory.headers) take(entry, header);
    }
    lock.unlock();
    for (size_t i : unfinished) read_header(dir, out[i]);
    if (first_word) keep_first_word(out, *first_word);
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
