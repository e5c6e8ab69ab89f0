// SPDX-License-Identifier: GPL-2.0-or-later
// What a session knows of the lines of one flow file it confirms files from, so that a
// confirmation finds the lines naming its file without reading the flow file from its
// start: the start of every line, a hash of the names it can stand for, and whether it
// still has work. The disk stays the truth: a candidate line is read back before "~" is
// written over its first byte, lines another program appends are indexed when the file
// has grown, a flow file replaced under its name is indexed afresh, and before the flow
// file is deleted every line is read once more.
//
// One index belongs to one session thread. It holds a descriptor of its own on the flow
// file (close-on-exec), released with the index.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/unique_fd.h"
#include "protocol/flow.h"

namespace vornd {

// Result of marking the lines of one file done.
struct flow_mark_result {
    bool matched = false;   // some line named the file
    bool has_work = false;  // some line is neither empty nor marked "~"
};

class flow_index {
public:
    flow_index() = default;
    flow_index(flow_index&&) noexcept = default;
    flow_index& operator=(flow_index&& other) noexcept;
    ~flow_index();
    flow_index(const flow_index&) = delete;
    flow_index& operator=(const flow_index&) = delete;

    // Opens `path` for reading and writing and indexes all its lines. False (errno
    // set) when it cannot be opened; read errors are logged and count as work.
    bool open(const std::string& path);
    // The same on a descriptor of the flow file already open (duplicated; `fd` stays
    // the caller's). False (errno set) when it cannot be duplicated.
    bool open_descriptor(int fd, const std::string& path);

    // Brings the index up to the file on disk: lines appended since are indexed; a
    // file that shrank or, with `follow_name`, that another file replaced under the
    // name is indexed afresh. False (errno set) when the name no longer opens; without
    // `follow_name` the index stays on the file it has open.
    bool refresh(bool follow_name);

    // Whether some line names `file` ("path", "^path" or "#path"), read from disk.
    bool names(const std::string& file);

    // Writes "~" over the first byte of every line naming `file` and, with `sync`,
    // makes the marks durable (one fdatasync) before returning; without it the marks
    // wait for sync_marks() (or the index's end), for marks that gate nothing, so that
    // many take one sync. `matched`: some line named it; `has_work`: some line still
    // has work as far as the index knows.
    flow_mark_result mark(const std::string& file, bool sync = true);

    // Makes the marks written without a sync durable (one fdatasync); nothing when
    // none wait.
    void sync_marks();

    // How many files were marked without a sync since the last one.
    size_t marks_waiting() const { return marks_waiting_; }

    // Whether some line still has work: the index's count, and when that is zero, one
    // more reading of the whole file from disk (lines appended or changed since).
    bool has_work();

    const std::string& path() const { return path_; }

private:
    struct line_entry {
        off_t start = 0;
        uint32_t length = 0;  // bytes up to the line end, without it
        bool work = false;    // neither empty nor marked "~"
    };

    void reset_lines();
    bool start(unique_fd fd, const std::string& path);
    // Forgets a last line that had no line end yet, to index it again as it grew.
    void drop_open_tail();
    // Indexes the lines from `from` (a line start) to the end of the file.
    void index_from(off_t from);
    void add_line(off_t start, uint32_t length, const std::string& text);
    // The line's text as read_line gives it, from disk; false on a read error.
    bool read_text(const line_entry& line, std::string& text);
    template <typename Visit>
    void visit_naming(const std::string& file, Visit visit);

    std::string path_;
    unique_fd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    off_t indexed_end_ = 0;    // bytes of complete lines indexed
    bool read_error_ = false;  // a read failed: the file keeps work
    bool tail_open_ = false;   // the last line had no line end when indexed
    off_t tail_end_ = 0;       // the file's size when that line was indexed
    std::vector<line_entry> lines_;
    std::unordered_multimap<uint64_t, uint32_t> by_name_;  // hash of a name -> line
    size_t work_lines_ = 0;
    size_t marks_waiting_ = 0;  // files marked and not yet synced
};

}  // namespace vornd
