// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/flow_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "host/errors.h"
#include "host/files.h"
#include "log/log.h"
#include "outbound/own_flow_writes.h"

namespace vornd {

namespace {

// Indexes the lines of one flow file by name hash and writes done marks into the file through the
// same descriptor. Opening leads through start() to index_from(), which fills lines_ and by_name_;
// refresh() later extends or rebuilds them. Lookups from names() and mark() both pass through
// visit_naming(), which takes candidates by hash and compares their text as read back from disk.
// Marks written without a sync are counted in marks_waiting_ and must be flushed before fd_ is
// replaced or closed.
constexpr size_t read_chunk = 64 * 1024;

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Used both when indexing and when reading back, so that a line ending in CR LF hashes and
// compares as the bare path.
void strip_trailing_blanks(std::string& text)
{
    while (!text.empty() && is_blank(text.back())) text.pop_back();
}

// Two names may share a hash, so a hit only proposes a line and line_names() decides.
uint64_t name_hash(std::string_view name)
{
    return std::hash<std::string_view>{}(name);
}

// The same test as the full reading of a flow file: the line is the path, or "^" or
// "#" followed by it.
bool line_names(const std::string& line, const std::string& file)
{
    if (line.empty()) return false;
    if (line == file) return true;
    return (line[0] == '^' || line[0] == '#') && line.compare(1, std::string::npos, file) == 0;
}

}  // namespace

bool flow_index::open(const std::string& path)
{
    return start(open_plain_file(path, O_RDWR), path);
}

// The duplicate shares its file offset with the caller's descriptor; reads and marks here pass
// explicit offsets, so that offset never moves.
bool flow_index::open_descriptor(int fd, const std::string& path)
{
    return start(unique_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), path);
}

bool flow_index::start(unique_fd fd, const std::string& path)
{
    sync_marks();  // the marks of the file it had open
    // refresh() reaches this with path_ itself as the argument, a self-assignment that std::string
    // allows.
    path_ = path;
    fd_ = std::move(fd);
    if (!fd_) return false;
    note_own_flow_state(fd_.get());
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0) {
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
    reset_lines();
    index_from(0);
    return true;
}

bool flow_index::refresh(bool follow_name)
{
    struct stat named {};
    if (follow_name) {
        if (::stat(path_.c_str(), &named) != 0) return false;
        // A changed device or inode means another file now has this name, so old offsets must not
        // be used for marking.
        if (!fd_ || named.st_dev != device_ || named.st_ino != inode_) return open(path_);
    } else if (::fstat(fd_.get(), &named) != 0) {
        return false;
    }
    if (named.st_size < indexed_end_) {
        reset_lines();
        index_from(0);
    } else if (named.st_size > indexed_end_ && !(tail_open_ && named.st_size == tail_end_)) {
        drop_open_tail();
        index_from(indexed_end_);
    }
    return true;
}

bool flow_index::names(const std::string& file)
{
    bool found = false;
    visit_naming(file, [&](line_entry&, const std::string&) { found = true; });
    return found;
}

flow_index& flow_index::operator=(flow_index&& other) noexcept
{
    if (this != &other) {
        // Has to come before fd_ is overwritten, since the waiting marks belong to the file this
        // index still holds.
        sync_marks();
        path_ = std::move(other.path_);
        fd_ = std::move(other.fd_);
        device_ = other.device_;
        inode_ = other.inode_;
        indexed_end_ = other.indexed_end_;
        read_error_ = other.read_error_;
        tail_open_ = other.tail_open_;
        tail_end_ = other.tail_end_;
        lines_ = std::move(other.lines_);
        by_name_ = std::move(other.by_name_);
        work_lines_ = other.work_lines_;
        marks_waiting_ = other.marks_waiting_;
        other.marks_waiting_ = 0;
    }
    return *this;
}

flow_index::~flow_index()
{
    // Members are destroyed after this body, so the descriptor is still open for the sync.
    sync_marks();
}

void flow_index::sync_marks()
{
    if (marks_waiting_ > 0 && fd_) ::fdatasync(fd_.get());
    marks_waiting_ = 0;
}

// With lines "/a", "^/a" and "/b", marking "/a" writes two marks, takes work_lines_ from 3 to 1
// and reports has_work. The hash entries stay, but the marked lines read back as "~a" and "~/a"
// and no longer match.
flow_mark_result flow_index::mark(const std::string& file, bool sync)
{
    flow_mark_result result;
    bool marked = false;
    visit_naming(file, [&](line_entry& line, const std::string& text) {
        result.matched = true;
        if (text[0] == '~') return;
        ssize_t n;
        // Overwriting one byte keeps the line's length, so the offsets of the other lines stay
        // valid.
        do n = ::pwrite(fd_.get(), "~", 1, line.start);
        while (n < 0 && errno == EINTR);
        if (n != 1) {
            write_log(1, "remove_from_spool: fputc(%s): %s", path_.c_str(),
                      system_error_text(n < 0 ? errno : EIO));
            // The line keeps its work flag, so the flow file still counts as having work.
            return;
        }
        marked = true;
        if (line.work) {
            line.work = false;
            --work_lines_;
        }
    });
    // The mark must be on disk before the file it names is truncated or left to the
    // kill list; the caller says when nothing waits for it.
    if (marked) {
        ++marks_waiting_;
        note_own_flow_state(fd_.get());
    }
    if (sync) sync_marks();
    result.has_work = work_lines_ > 0 || read_error_;
    return result;
}

bool flow_index::has_work()
{
    if (work_lines_ > 0 || read_error_) return true;
    // Rereads through the open descriptor, so a file that has since replaced it under the name is
    // not seen here.
    reset_lines();
    index_from(0);
    return work_lines_ > 0 || read_error_;
}

void flow_index::reset_lines()
{
    lines_.clear();
    by_name_.clear();
    work_lines_ = 0;
    indexed_end_ = 0;
    read_error_ = false;
    tail_open_ = false;
    tail_end_ = 0;
}

void flow_index::drop_open_tail()
{
    if (!tail_open_) return;
    // tail_open_ is set only after the tail got an entry, so lines_ is not empty and that entry is
    // the last. Its hashes go too, because the next line added takes the same number.
    const auto last = static_cast<uint32_t>(lines_.size() - 1);
    for (auto it = by_name_.begin(); it != by_name_.end();)
        it = it->second == last ? by_name_.erase(it) : std::next(it);
    if (lines_.back().work) --work_lines_;
    lines_.pop_back();
    tail_open_ = false;
}

void flow_index::add_line(off_t start, uint32_t length, const std::string& text)
{
    // Blank lines get no entry, so a position in lines_ is not a line number in the file.
    if (text.empty()) return;
    const auto at = static_cast<uint32_t>(lines_.size());
    line_entry line;
    line.start = start;
    line.length = length;
    line.work = text[0] != '~';
    if (line.work) ++work_lines_;
    lines_.push_back(line);
    by_name_.emplace(name_hash(text), at);
    // A line "^/a" is found under both "^/a" and "/a", the two names line_names() accepts for it.
    if (text[0] == '^' || text[0] == '#')
        by_name_.emplace(name_hash(std::string_view(text).substr(1)), at);
}

void flow_index::index_from(off_t from)
{
    std::vector<char> chunk(read_chunk);
    std::string text;
    off_t line_start = from;
    uint64_t line_length = 0;
    off_t at = from;
    for (;;) {
        ssize_t n = ::pread(fd_.get(), chunk.data(), chunk.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            write_log(1, "remove_from_spool: fgets(%s): %s", path_.c_str(), system_error_text(errno));
            read_error_ = true;
            return;
        }
        if (n == 0) break;
        const char* p = chunk.data();
        const char* end = p + n;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* stop = nl ? nl : end;
            // Only the text is capped, while line_length counts every byte: a 300-byte line keeps
            // 259 characters, yet the next line starts 301 bytes on.
            size_t room = static_cast<size_t>(max_flow_line) - std::min(text.size(), size_t(max_flow_line));
            text.append(p, std::min(room, static_cast<size_t>(stop - p)));
            line_length += static_cast<uint64_t>(stop - p);
            // The line continues in the next chunk; text and line_length carry over.
            if (!nl) break;
            strip_trailing_blanks(text);
            add_line(line_start, static_cast<uint32_t>(std::min<uint64_t>(line_length, UINT32_MAX)), text);
            line_start += static_cast<off_t>(line_length) + 1;
            line_length = 0;
            text.clear();
            p = nl + 1;
        }
        at += n;
    }
    // Stops before an unfinished last line, so that a later refresh() reads it again from its
    // start.
    indexed_end_ = line_start;
    if (line_length > 0) {
        // A last line without its line end: another program may still be writing it.
        strip_trailing_blanks(text);
        size_t before = lines_.size();
        add_line(line_start, static_cast<uint32_t>(std::min<uint64_t>(line_length, UINT32_MAX)), text);
        if (lines_.size() > before) {
            tail_open_ = true;
            tail_end_ = at;
        }
    }
}

bool flow_index::read_text(const line_entry& line, std::string& text)
{
    // The same cap as in index_from(), so an unchanged line gives the text that was hashed.
    text.assign(std::min<size_t>(line.length, max_flow_line), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::pread(fd_.get(), text.data() + got, text.size() - got,
                            line.start + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            write_log(1, "remove_from_spool: fgets(%s): %s", path_.c_str(), system_error_text(errno));
            return false;
        }
        // The file has become shorter since indexing; whatever was read is compared as it stands.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    strip_trailing_blanks(text);
    return true;
}

template <typename Visit>
void flow_index::visit_naming(const std::string& file, Visit visit)
{
    if (file.empty()) return;
    std::vector<uint32_t> candidates;
    auto range = by_name_.equal_range(name_hash(file));
    for (auto it = range.first; it != range.second; ++it) candidates.push_back(it->second);
    // In the order of the lines, as a reading from the start would meet them.
    std::sort(candidates.begin(), candidates.end());
    // A line entered under two names appears twice if their hashes collide, and must be visited
    // once.
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::string text;
    for (uint32_t i : candidates) {
        line_entry& line = lines_[i];
        if (!read_text(line, text)) {
            // An unreadable line might name the file, so the error makes has_work() stay true.
            read_error_ = true;
            continue;
        }
        if (line_names(text, file)) visit(line, text);
    }
}

}  // namespace vornd
