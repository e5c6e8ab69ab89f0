// SPDX-License-Identifier: GPL-2.0-or-later
#include "inbound/partial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/clock.h"
#include "common/text.h"
#include "config/config_set.h"
#include "runtime/free_space.h"
#include "host/errors.h"
#include "host/files.h"
#include "inbound/partial_headers.h"
#include "log/log.h"
#include "runtime/file_actions.h"

namespace vornd {

namespace {

constexpr size_t header_line_size = 340;   // the first line is read up to 339 characters
constexpr int name_attempts = 1000;        // fresh base names tried while they are taken
constexpr int64_t header_sync_size = 1024 * 1024;  // files from this size sync their new header

// The words of a header line, split at blanks, tabs and line ends.
std::vector<std::string> header_words(std::string_view line)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        size_t begin = line.find_first_not_of(" \t\r\n", at);
        if (begin == std::string_view::npos) break;
        size_t end = line.find_first_of(" \t\r\n", begin);
        if (end == std::string_view::npos) end = line.size();
        words.emplace_back(line.substr(begin, end - begin));
        at = end;
    }
    return words;
}

// An unsigned decimal number of the whole word; false when it is none.
bool read_unsigned(const std::string& word, uint64_t& value)
{
    if (word.empty() || word[0] < '0' || word[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(word.c_str(), &end, 10);
    if (errno != 0 || *end != 0) return false;
    value = v;
    return true;
}

// The index of `addr` in the remote's list, the list's length when it is not there.
int address_position(const ftn_address& addr, const receiving_session& s)
{
    const auto& list = s.remote_addresses;
    for (size_t i = 0; i < list.size(); ++i)
        if (compare_ftn_address(addr, list[i]) == 0) return static_cast<int>(i);
    return static_cast<int>(list.size());
}

int accepted_addresses(const receiving_session& s)
{
    return std::min(s.accepted_count, static_cast<int>(s.remote_addresses.size()));
}

// Whether the pair of `hr` may be used or removed: its data file is a regular file or
// not there yet. Anything else under the data file's name (a symlink, a FIFO, a
// directory) was planted: the pair is logged and left alone, never written or removed
// through it.
bool pair_is_plain(const std::string& hr)
{
    const std::string dt = partial_sibling(hr, ".dt");
    file_info data;
    if (entry_status(dt, data) != 0 || data.is_regular) return true;
    write_log(1, "partial file %s is not a regular file, ignored", dt.c_str());
    return false;
}

// Removes the pair of `hr` after `message` (with `name`), unless it is not plain.
void remove_plain_pair(const std::string& hr, const char* message, const std::string& name)
{
    if (!pair_is_plain(hr)) return;
    write_log(5, message, name.c_str());
    remove_partial(hr);
}

// One pass of the search over the headers of `dir`: the pair of `file` in `found`
// (tmp_found), tmp_none, or busy_owner when an address that another session holds
// owns it. `confirmed` is false when what memory said of a header did not hold on disk.
constexpr int busy_owner = -1;

int search_headers(const std::string& dir, const std::vector<partial_header>& headers,
                   const transfer_file* file, receiving_session& s, const config_set& cfg,
                   std::string& found, bool& confirmed)
{
    confirmed = true;
    int accepted = accepted_addresses(s);
    int remote = static_cast<int>(s.remote_addresses.size());
    for (size_t i = 0; i < headers.size(); ++i) {
        const partial_header& header = headers[i];
        const std::string& entry = header.entry;
        if (!header.readable) {
            write_log(1, "find_tmp_name: %s: %s", entry.c_str(), system_error_text(header.error));
            continue;
        }
        std::string hr = dir + "/" + entry;
        const std::string& line = header.line;
        if (line.empty()) {
            if (partial_is_old(hr, "unknown", -1, cfg))
                remove_plain_pair(hr, "old empty partial file %s is removed", entry);
            continue;
        }
        std::vector<std::string> words = header_words(line);
        if (words.size() < 4) {
            if (partial_is_old(hr, "unknown", -1, cfg))
                remove_plain_pair(hr, "old partial file %s with garbage is removed", entry);
            continue;
        }
        const std::string& name = words[0];
        uint64_t size = 0, time = 0;
        bool numbers = read_unsigned(words[1], size) && read_unsigned(words[2], time);
        int64_t known_size = numbers ? static_cast<int64_t>(size) : -1;
        // A pair of another file is only looked at for its age: its address does not
        // matter, so it is not parsed.
        if (file && name != file->net_name) {
            if (partial_is_old(hr, name.c_str(), known_size, cfg))
                remove_plain_pair(hr, "old partial file %s removed", name);
            continue;
        }
        std::optional<ftn_address> addr = parse_ftn_address(words[3], cfg.domains);
        int position = addr ? address_position(*addr, s) : -1;

        if (!file) {
            // Only the accepted addresses: a pair of an address that another session
            // holds may be in use there right now.
            if (position >= 0 && position < accepted && !s.refuse_all)
                remove_plain_pair(hr, "partial file %s removed", name);
            continue;
        }
        if (position == -1) {
            if (partial_is_old(hr, name.c_str(), known_size, cfg))
                remove_plain_pair(hr, "old partial file %s removed", name);
            continue;
        }
        bool same = numbers && known_size == file->size &&
                    (static_cast<int32_t>(time) & ~1) == (file->time & ~1);
        if (same && position < remote) {
            if (!confirm_partial_header(hr, line)) {
                confirmed = false;
                return tmp_none;
            }
            if (position >= accepted) {
                write_log(2, "Skip partial file %s: aka %s busy", name.c_str(), words[3].c_str());
                return busy_owner;
            }
            if (!pair_is_plain(hr)) continue;
            found = hr;
            return tmp_found;
        }
        if (cfg.kill_dup_partial_files && position < accepted)
            remove_plain_pair(hr, "dup partial file %s removed", name);
    }
    return tmp_none;
}

// The search behind find_tmp_name; makes a new pair only when `create` is set. The
// headers come from memory; they are listed from disk again when a header did not
// hold, and before a search that may not create a pair gives up.
int search_partial(std::string& dt_path, const transfer_file* file, receiving_session& s,
                   const config_set& cfg, bool create)
{
    std::string dir = partial_directory(s, cfg);
    // Only the age of another file's pair matters to a search for a file: when no age
    // limit is set, the pairs of other files need not be looked at. The clean-up
    // looks at the pairs of the accepted addresses only.
    header_filter filter;
    std::vector<std::string> keys;
    if (file && cfg.kill_old_partial_files <= 0) {
        filter.name = &file->net_name;
    } else if (!file) {
        for (int i = 0; i < accepted_addresses(s); ++i) {
            const ftn_address& a = s.remote_addresses[static_cast<size_t>(i)];
            keys.push_back(partial_address_key(a.zone, a.net, a.node, std::max(a.point, 0)));
        }
        filter.address_keys = &keys;
    }
    std::string found;
    int rc = tmp_none;
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<partial_header> headers;
        if (!list_partial_headers(dir, headers, pass > 0, filter)) {
            write_log(1, "cannot opendir %s: %s", dir.c_str(), system_error_text(errno));
            return tmp_none;
        }
        bool confirmed = true;
        rc = search_headers(dir, headers, file, s, cfg, found, confirmed);
        if (rc == busy_owner) return tmp_none;
        if (rc == tmp_found || !file) break;
        if (confirmed && create) break;
    }
    if (!file) return tmp_none;
    int result = tmp_found;
    if (found.empty()) {
        if (!create) return tmp_none;
        write_log(5, "file not found, trying to create a tmpname");
        if (!create_tmp_name(found, *file, s.remote_addresses, dir)) return tmp_none;
        result = tmp_created;
    }
    dt_path = partial_sibling(found, ".dt");
    return result;
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Whether the data still to come fits the free space above the session's reserve.
bool room_for(const std::string& dt_path, uint64_t have, const receiving_session& s,
              const config_set& cfg)
{
    int reserve = s.auth_state == auth_secure ? cfg.minfree : cfg.minfree_nonsecure;
    if (reserve < 0) return true;
    std::string dir = s.inbound;
    uint32_t free = getfree(s.inbound);
    if (!cfg.temp_inbound.empty() && starts_with(dt_path, cfg.temp_inbound)) {
        uint32_t free_tmp = getfree(cfg.temp_inbound);
        if (free_tmp < free) {
            free = free_tmp;
            dir = cfg.temp_inbound;
        }
    }
    if (free == getfree_unknown) return true;
    uint64_t size = static_cast<uint64_t>(std::max<int64_t>(s.in.size, 0));
    uint64_t missing = size > have ? size - have : 0;
    uint64_t needed = missing / 1024 + (missing % 1024 ? 1 : 0) + static_cast<uint64_t>(reserve);
    if (free >= needed) return true;
    write_log(1, "no enough free space in %s (%luK, req-d %" PRIu64 "K)", dir.c_str(),
              static_cast<unsigned long>(free), needed);
    return false;
}

}  // namespace

std::string partial_directory(const receiving_session& s, const config_set& cfg)
{
    return cfg.temp_inbound.empty() ? s.inbound : cfg.temp_inbound;
}

std::string partial_address_text(const std::vector<ftn_address>& addresses)
{
    return addresses.empty() ? "0:0/0.0@unknown" : format_ftn_address(addresses.front());
}

bool sync_directory(const std::string& dir)
{
    unique_fd fd = open_file(dir, O_RDONLY | O_DIRECTORY);
    if (!fd || ::fsync(fd.get()) != 0) {
        write_log(1, "fsync %s: %s", dir.c_str(), system_error_text(errno));
        return false;
    }
    return true;
}

std::string partial_sibling(const std::string& path, const char* ext)
{
    size_t dot = path.find_last_of('.');
    size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path + ext;
    return path.substr(0, dot) + ext;
}

int find_tmp_name(std::string& dt_path, const transfer_file* file, receiving_session& s,
                  const config_set& cfg)
{
    return search_partial(dt_path, file, s, cfg, true);
}

int create_tmp_name(std::string& hr_path, const transfer_file& file,
                    const std::vector<ftn_address>& addresses, const std::string& dir)
{
    // The time goes out sign-extended to 64 bits, as an unsigned number.
    uint64_t time = static_cast<uint64_t>(static_cast<int64_t>(file.time));
    std::string line = format_bounded(header_line_size, "%s %" PRIu64 " %" PRIu64 " %s\n",
                                      file.net_name.c_str(), static_cast<uint64_t>(file.size),
                                      time, partial_address_text(addresses).c_str());
    // The header appears with its line in it; what other sessions make in the directory
    // meanwhile does not wait for it.
    auto write_line = [&line](int fd) { return write_all(fd, line); };
    unique_fd fd;
    std::string path;
    for (int attempt = 0; attempt < name_attempts && !fd; ++attempt) {
        unsigned long base = random_number() & 0xFFFFFFFFUL;
        path = format_bounded(max_path_length + 1, "%s/%08lx.hr", dir.c_str(), base);
        fd = create_new_file(path, O_WRONLY, 0666, write_line);
        if (!fd && errno != EEXIST) break;  // another name would fare no better
    }
    if (!fd) {
        write_log(1, "%s: %s", path.c_str(), system_error_text(errno));
        return 0;
    }
    // The header lets an interrupted file resume after a crash of the machine: worth a
    // sync of its own for a large file only. A small file's resume is worth less than
    // the sync, and its header is usually gone again before the system writes it out:
    // it is left to the system, and a file that ends is made safe on its own.
    bool ok = file.size < header_sync_size || ::fsync(fd.get()) == 0;
    int code = errno;
    if (::close(fd.release()) != 0 && ok) {
        ok = false;
        code = errno;
    }
    if (!ok) {
        write_log(1, "%s: %s", path.c_str(), system_error_text(code));
        delete_file(path);
        return 0;
    }
    note_partial_header(path, line);
    hr_path = path;
    return 1;
}

int partial_is_old(const std::string& hr_path, const char* name, int64_t size,
                   const config_set& cfg)
{
    if (cfg.kill_old_partial_files <= 0) return 0;
    file_info header;
    if (entry_status(hr_path, header) != 0 || !header.is_regular) return 0;
    file_info data;
    bool has_data = entry_status(partial_sibling(hr_path, ".dt"), data) == 0;
    if (has_data && !data.is_regular) return 0;  // planted: never removed
    if (has_data && size >= 0 && data.size == static_cast<uint64_t>(size)) return 0;
    std::time_t changed = has_data ? data.mtime : header.mtime;
    if (current_time() - changed > cfg.kill_old_partial_files) {
        write_log(4, "found old .dt/.hr files for %s", name);
        return 1;
    }
    return 0;
}

void remove_partial(const std::string& path)
{
    delete_file(partial_sibling(path, ".dt"));
    std::string hr = partial_sibling(path, ".hr");
    delete_file(hr);
    forget_partial_header(hr);
}

namespace {

unique_file append_stream(unique_fd fd)
{
    if (!fd) return nullptr;
    unique_file f(::fdopen(fd.get(), "ab"));
    if (f) fd.release();
    return f;
}

// The data file of a pair for appending: never through a symlink, and only a regular
// file of this process's user.
unique_file open_data_file(const std::string& dt)
{
    return append_stream(open_own_file(dt, O_WRONLY | O_APPEND));
}

// The data file of a new pair, made as create_new_file makes files; one that exists
// already is opened as open_data_file opens it.
unique_file create_data_file(const std::string& dt)
{
    unique_fd fd = create_new_file(dt, O_WRONLY | O_APPEND, 0666);
    if (!fd) return errno == EEXIST ? open_data_file(dt) : nullptr;
    return append_stream(std::move(fd));
}

}  // namespace

unique_file open_partial(receiving_session& s, const config_set& cfg)
{
    std::string dt;
    const int pair = find_tmp_name(dt, &s.in, s, cfg);
    if (pair == tmp_none) return nullptr;
    for (int pass = 0; pass < 2; ++pass) {
        unique_file f = pair == tmp_created && pass == 0 ? create_data_file(dt) : open_data_file(dt);
        // Every data frame is written and flushed as it arrives: one write call each,
        // straight from the input buffer, rather than through the stream's buffer.
        if (f) std::setvbuf(f.get(), nullptr, _IONBF, 0);
        if (!f || std::fseek(f.get(), 0, SEEK_END) != 0) {
            write_log(1, "%s: %s", dt.c_str(), system_error_text(errno));
            return nullptr;
        }
        s.in.path = dt;
        struct stat st;
        if (::fstat(::fileno(f.get()), &st) != 0) {
            write_log(1, "%s: fstat: %s", s.in.net_name.c_str(), system_error_text(errno));
            return f;
        }
        uint64_t have = static_cast<uint64_t>(st.st_size);
        if (have > static_cast<uint64_t>(std::max<int64_t>(s.in.size, 0))) {
            write_log(1, "Partial size %" PRIu64 " > %" PRIu64 " (file size), delete partial", have,
                      static_cast<uint64_t>(s.in.size));
            const bool emptied = ::ftruncate(::fileno(f.get()), 0) == 0;
            if (emptied)
                write_log(4, "truncated %s", dt.c_str());
            else
                write_log(1, "cannot truncate `%s': %s", dt.c_str(), system_error_text(errno));
            f.reset();
            if (!emptied && delete_file_retry(dt) != 0) return nullptr;
            continue;
        }
        if (!room_for(dt, have, s, cfg)) {
            // A pair made for this offer alone holds nothing worth keeping.
            f.reset();
            if (pair == tmp_created && have == 0) remove_partial(dt);
            return nullptr;
        }
        return f;
    }
    return nullptr;
}

int reject_partial(const transfer_file& file, receiving_session& s, const config_set& cfg)
{
    std::string dt;
    if (search_partial(dt, &file, s, cfg, false) != tmp_found) {
        write_log(1, "missing tmp file for %s!", file.net_name.c_str());
        return 0;
    }
    remove_partial(dt);
    return 1;
}

int find_existing_partial(std::string& dt_path, const transfer_file& file, receiving_session& s,
                          const config_set& cfg)
{
    return search_partial(dt_path, &file, s, cfg, false);
}

void cleanup_partials(receiving_session& s, const config_set& cfg)
{
    std::string unused;
    find_tmp_name(unused, nullptr, s, cfg);
}

void remove_session_partials(receiving_session& s, const config_set& cfg)
{
    cleanup_partials(s, cfg);
}

}  // namespace vornd
