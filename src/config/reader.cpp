// SPDX-License-Identifier: GPL-2.0-or-later
#include "config/reader.h"
#include "runtime/threads.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "common/address.h"
#include "config/addresses.h"
#include "host/files.h"
#include "common/text.h"
#include "common/words.h"
#include "config/config_set.h"
#include "config/nodes.h"
#include "config/keywords.h"
#include "config/ports.h"
#include "host/errors.h"
#include "host/user_name.h"
#include "log/log.h"

namespace vornd {
namespace {

// How deep the file being read is included: one load runs at a time.
int include_depth = 0;

// The place config_error reports, kept by handle_include while a nested file moves it.
struct error_location {
    std::string file;
    int line;
};

// Reads one line of at most max_line_length characters (its line end included); a
// longer line comes back in pieces. False at the end of the file.
bool read_line(std::FILE* in, std::string& line) {
    line.clear();
    int c;
    // The length is tested before getc, so at the limit no character is taken and lost; the next
    // call goes on from there.
    while (line.size() < max_line_length && (c = std::getc(in)) != EOF) {
        line += static_cast<char>(c);
        if (c == '\n') break;
    }
    // A blank line still holds its line end, so only the end of the file or a read error leaves
    // the text empty.
    return !line.empty();
}

// Opens a configuration or password file for reading. A directory opens on this
// system but reads as nothing; it fails here with EISDIR instead.
unique_file open_config_text(const std::string& path) {
    unique_file in = open_stream(path, "r");
    struct stat st;
    if (in && ::fstat(::fileno(in.get()), &st) == 0 && S_ISDIR(st.st_mode)) {
        // Closing comes first because it may change errno, which the callers report.
        in.reset();
        errno = EISDIR;
    }
    return in;
}

// The file is recorded even when its status cannot be read, then with time 0; that is logged but
// does not fail the load.
void watch_file(const std::string& path, config_set& work) {
    file_info info;
    std::time_t mtime = 0;
    if (file_status(path, info) == 0) {
        mtime = info.mtime;
    } else {
        write_log(2, "Cannot get modification time for %s: %s", path.c_str(), system_error_text(errno));
    }
    work.watched_files.push_back({path, mtime});
}

// Needs at least one word. The handler gets a view of the words after the keyword, valid only
// while the vector lives, and its result decides whether the load goes on.
int dispatch_line(const std::vector<std::string>& words, config_set& work) {
    const keyword_entry* kw = find_keyword(words[0]);
    if (!kw) {
        if (const keyword_entry* near = closest_keyword(words[0]))
            return config_error("%s: unknown keyword, did you mean `%s'?", words[0].c_str(), near->name);
        return config_error("%s: unknown keyword", words[0].c_str());
    }
    return kw->handler(*kw, word_list(words).subspan(1), work);
}

// Words of a password-file line: split at blanks, tabs and line ends only.
std::vector<std::string> split_plain(std::string_view line) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < line.size()) {
        pos = line.find_first_not_of(word_blanks, pos);
        // Only blanks were left, as at a line end, so no empty word is added.
        if (pos == std::string_view::npos) break;
        std::size_t end = line.find_first_of(word_blanks, pos);
        if (end == std::string_view::npos) end = line.size();
        words.emplace_back(line.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

// Takes "password 2:5020/1 secret" as well as "2:5020/1 secret". A line with too few words or an
// address that does not parse is skipped without a message, and words after the password are
// ignored.
void read_password_line(const std::string& line, config_set& work) {
    std::vector<std::string> words = split_plain(line);
    std::size_t first = !words.empty() && equal_nocase(words[0], "password") ? 1 : 0;
    // With the leading keyword first is 1 and three words are needed, otherwise two.
    if (words.size() < first + 2) return;
    std::optional<ftn_address> addr = parse_ftn_address(words[first], work.domains);
    if (!addr) return;
    // Must come before add_node, whose index key is built from every part of the address.
    expand_address(*addr, work.addresses, work.domains);
    node_fields fields;
    split_node_password(words[first + 1], fields);
    node_record* n = add_node(*addr, fields, work);
    // A node already marked 1 keeps that mark. The value 2 still lets node_with_defnode renew the
    // entry from defnode once it expires.
    if (n->listed != 1) n->listed = 2;
}

// A path whose status cannot be read counts as the same device, so it raises no partition error
// here.
bool same_device(const std::string& path, dev_t device) {
    file_info info;
    return file_status(path, info) != 0 || info.device == device;
}

// Compares the box with each domain's outbound directory and base name joined by either separator,
// ignoring case. Aliases are skipped. Only that exact path matches, not a directory below it.
bool is_outbound_of_default_zone(const std::string& box, const domain_list& domains) {
    for (const domain_entry& d : domains) {
        if (d.is_alias()) continue;
        if (equal_nocase(box, d.outbound_dir + "/" + d.outbound_base) ||
            equal_nocase(box, d.outbound_dir + "\\" + d.outbound_base))
            return true;
    }
    return false;
}

// An empty box is not checked. A null temp means there is no temp-inbound to compare with, and the
// partition test is left out.
int check_node_boxes(const node_record& n, const config_set& work, const file_info* temp) {
    std::string addr = format_ftn_address(n.address);
    if (!n.outbox.empty()) {
        if (!is_directory(n.outbox))
            return config_error("Outbox for %s does not exist (link %s)", n.outbox.c_str(), addr.c_str());
        if (is_outbound_of_default_zone(n.outbox, work.domains))
            return config_error("Outbox cannot point to outbound! (link %s)", addr.c_str());
    }
    if (!n.inbox.empty()) {
        if (!is_directory(n.inbox))
            return config_error("Inbox for %s does not exist (link %s)", n.inbox.c_str(), addr.c_str());
        // A rename cannot cross file systems, so the inbox has to share one with temp-inbound.
        if (temp && !same_device(n.inbox, temp->device))
            return config_error("Inbox and temp-inbound must be in the same partition (link %s)", addr.c_str());
    }
    return 0;
}

// Every received file is written into these: a start with one the daemon's user may
// not write would lose every file offered to it.
int check_inbounds_writable(const config_set& work) {
    const std::pair<const char*, const std::string*> inbounds[] = {
        {"inbound", &work.inbound}, {"inbound-nonsecure", &work.inbound_nonsecure},
        {"temp-inbound", &work.temp_inbound},
    };
    for (const auto& [name, dir] : inbounds) {
        if (dir->empty()) continue;
        if (int err = file_access_error(*dir, true); err != 0)
            return config_error("%s %s is not writable by user %s: %s", name, dir->c_str(),
                                this_user_name().c_str(), system_error_text(err));
    }
    return 0;
}

// Runs after the main file and its includes are read, so the switches override what they set.
// Verbose is applied second and wins when both are given: one level sets both log levels to 4,
// more than one sets them to 6.
void apply_command_line(config_set& work) {
    const config_switches& opts = current_config_switches();
    if (opts.quiet) {
        work.percents = work.printq = false;
        work.conlog = 0;
    }
    if (opts.verbose > 0) {
        work.printq = work.percents = true;
        work.conlog = work.loglevel = opts.verbose == 1 ? 4 : 6;
    }
}

int check_required_settings(const config_set& work) {
    const std::pair<const char*, const std::string*> required[] = {
        {"sysname", &work.sysname}, {"sysop", &work.sysop},
        {"location", &work.location}, {"nodeinfo", &work.nodeinfo},
    };
    for (const auto& [name, value] : required)
        if (value->empty()) return config_error("'%s' must be defined", name);
    if (work.addresses.empty()) return config_error("your address should be defined");
    if (work.domains.empty()) return config_error("at least one domain should be defined");
    return 0;
}

// Null until set_config_finish_step installs a step.
std::atomic<config_finish_step> finish_step{nullptr};

// Steps 1 to 9 of a load: 0 with the work record filled, or -1.
int load_into(const std::string& path, config_set& work) {
    std::string port = lookup_port("").value_or(default_port_number);
    // Set before the file is read, so that a keyword in it can replace the default.
    work.iport = work.oport = port;
    if (read_config_file(path, work) != 0) return -1;
    // What follows is about the configuration as a whole: its messages name the main
    // file and no line.
    config_location_at(path, 0);
    if (check_required_settings(work) != 0) return -1;
    apply_command_line(work);
    // Must come before check_loaded_config, which tests this directory for write access and for
    // its partition.
    if (work.inbound_nonsecure.empty()) work.inbound_nonsecure = work.inbound;
    // Waits until the whole configuration is read, because parsing and expanding the addresses use
    // the domains and own addresses it defines.
    if (!work.passwords.empty() && read_password_file(work.passwords, work) != 0) return -1;
    if (check_loaded_config(work) != 0) return -1;
    // Read once, so that the null test and the call see the same pointer.
    config_finish_step step = finish_step.load();
    if (!step) return 0;
    if (const outcome finished = step(work); !finished) return config_error("%s", finished.text().c_str());
    return 0;
}

}  // namespace

std::vector<std::string> split_config_line(std::string_view line) {
    std::vector<std::string> words;
    // get_word counts words from 1 and is asked for each in turn; the first missing one ends the
    // line.
    for (int n = 1; n <= max_words; ++n) {
        std::optional<std::string> word =
            get_word(line, n, word_expand_env | word_hash_comment, word_blanks, word_blanks);
        if (!word) break;
        words.push_back(std::move(*word));
    }
    // The loop stops at the limit without looking further, so exactly 64 words also warn. The
    // result is dropped: the warning does not fail the load.
    if (words.size() >= static_cast<std::size_t>(max_words))
        config_error("warning: more then %d words on line will be ignored", max_words);
    return words;
}

int read_config_file(const std::string& path, config_set& work) {
    unique_file in = open_config_text(path);
    if (!in) {
        // An include names its own line; the main file has no line that named it.
        if (include_depth == 0)
            return config_error("cannot open configuration file %s: %s", path.c_str(), system_error_text(errno));
        return config_error("cannot open %s: %s", path.c_str(), system_error_text(errno));
    }
    // Moved only after the file has opened, so that a failed include is still reported at the line
    // that named it.
    config_location_at(path, 0);
    watch_file(path, work);
    std::string line;
    while (read_line(in.get(), line)) {
        config_location_next_line();
        std::vector<std::string> words = split_config_line(line);
        // An empty or comment-only line gives no words and must not reach dispatch_line, which
        // reads the first one.
        if (!words.empty() && dispatch_line(words, work) != 0) return -1;
    }
    // A read error must not leave the rest of the file out of the configuration.
    if (std::ferror(in.get())) return config_error("cannot open %s: %s", path.c_str(), system_error_text(errno));
    return 0;
}

// Reads the named file through read_config_file, which comes back here for deeper includes.
int handle_include(const keyword_entry&, word_list words, config_set& work) {
    if (words.size() != 1) return config_error("%d argument(s) required", 1);
    // Also ends a file that includes itself, once eight includes are open.
    if (include_depth >= max_include_depth) return config_error("too many nested include commands");
    error_location saved{config_error_file(), config_error_line()};
    ++include_depth;
    int result = read_config_file(words[0], work);
    --include_depth;
    // Restored on failure too, and only after the nested read has reported its own error with its
    // own location.
    config_location_at(saved.file, saved.line);
    return result;
}

// Leaves the error location alone, so its failures are reported against the main file with no
// line, as load_into set it.
int read_password_file(const std::string& path, config_set& work) {
    unique_file in = open_config_text(path);
    if (!in) return config_error("unable to open password file (%s)", path.c_str());
    watch_file(path, work);
    std::string line;
    while (read_line(in.get(), line)) read_password_line(line, work);
    if (std::ferror(in.get())) return config_error("unable to open password file (%s)", path.c_str());
    return 0;
}

int check_loaded_config(config_set& work) {
    // Every check ends the load at its first failure, so only one problem is reported at a time.
    if (check_inbounds_writable(work) != 0) return -1;
    file_info temp;
    // Without a temp-inbound whose status can be read, the partition checks are left out.
    bool have_temp = !work.temp_inbound.empty() && file_status(work.temp_inbound, temp) == 0;
    if (have_temp) {
        // A received file is renamed from the one into the other.
        if (!same_device(work.inbound, temp.device))
            return config_error("Inbound and temp-inbound must be in the same partition (%s and %s)",
                                work.inbound.c_str(), work.temp_inbound.c_str());
        if (!same_device(work.inbound_nonsecure, temp.device))
            return config_error("Unsecure-inbound and temp-inbound must be in the same partition (%s and %s)",
                                work.inbound_nonsecure.c_str(), work.temp_inbound.c_str());
    }
    // By address, as the table is ordered, so that the first node that fails is the
    // same whatever the order of the lines; the entries themselves stay as loaded.
    std::vector<const node_record*> by_address;
    {
        // Held only while the pointers are copied; the records do not move, so sorting and the
        // directory checks run without it.
        lock_hold hold(node_table_lock);
        for (const auto& n : work.nodes.entries) by_address.push_back(n.get());
    }
    std::stable_sort(by_address.begin(), by_address.end(), [](const node_record* x, const node_record* y) {
        return compare_ftn_address(x->address, y->address) < 0;
    });
    for (const node_record* n : by_address)
        if (check_node_boxes(*n, work, have_temp ? &temp : nullptr) != 0) return -1;
    if (!work.tls_iport.empty() && (work.tls_certificate.empty() || work.tls_key.empty()))
        return config_error("'tls-certificate' and 'tls-key' must be defined for 'tls-iport'");
    // A status port without a token is accepted only on a loopback address; an empty host means
    // every address and fails here.
    if (!work.status_port.empty() && work.status_token.empty() &&
        !is_loopback_host(work.status_listen_host))
        return config_error("'status-listen' on %s needs a 'status-token': the status page "
                            "would be open to the network (or listen on 127.0.0.1)",
                            work.status_listen_host.empty() ? "every address"
                                                            : work.status_listen_host.c_str());
    return 0;
}

void set_config_finish_step(config_finish_step step) { finish_step = step; }

// Gives a new configuration that the caller owns, or null. On failure the partly filled record is
// freed here, and the message about keeping the old configuration is left out during the first
// load, when there is none.
config_set* read_config(const std::string& path) {
    config_location_at_command_line();
    // read_config_file takes depth 0 to mean the main file.
    include_depth = 0;
    auto work = std::make_unique<config_set>();
    if (load_into(path, *work) == 0) return work.release();
    if (!loading_first_config()) write_log(1, "error in configuration, using old config");
    return nullptr;
}

}  // namespace vornd
