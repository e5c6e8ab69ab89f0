// SPDX-License-Identifier: GPL-2.0-or-later
// The answering side of a session under fuzzing: a configuration read from the scratch
// tree (inbounds and a temporary inbound two levels down, an outbound of its own,
// nodes with and without passwords), mail waiting for 2:5020/1, and the check after
// each input that every file the session made stayed in those directories.
//
// The tree is made once and put back cheaply after each input: a watch on its
// directories tells what an input made, removed or wrote, and only that is removed or
// made again. The caller's bytes wait in the socket before the session starts, and the
// session runs on the fuzzer's own thread.
#pragma once
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config_set.h"
#include "fuzz/scratch.h"
#include "inbound/partial_headers.h"
#include "outbound/names.h"
#include "outbound/own_flow_writes.h"

namespace vornd::fuzz {

inline constexpr const char* answering_dirs[] = {"box/deep/in", "box/deep/insecure",
                                                 "box/deep/tmp", "box/deep/files", "ob/outbound"};

// Call from LLVMFuzzerInitialize, after enter_scratch.
inline config_set* answering_config()
{
    test::temp_tree& tree = scratch();
    for (const char* dir : answering_dirs) tree.mkdir(dir);
    std::string conf = tree.write("main.conf",
        config_head(tree.path("ob/outbound"), tree.path("box/deep/in")) +
        "domain fido alias-for fidonet\n"
        "inbound-nonsecure " + tree.path("box/deep/insecure") + "\n"
        "temp-inbound " + tree.path("box/deep/tmp") + "\n"
        "node 2:5020/1 - secret\n"
        "node 2:5020/2 - - -nr\n"
        "node 2:5020/3 - other -nd\n"
        "kill-dup-partial-files\n"
        "skip all - *.skp\n"
        "skip all 100 *.big\n"
        "overwrite *.ovr\n"
        "timeout 2s\n");
    config_set* cfg = read_config(conf);
    if (!cfg) __builtin_trap();
    return cfg;
}

// The mail files waiting for 2:5020/1, relative to the tree, with their contents: a
// netmail packet and a flow file naming a file that is removed once sent (at a fixed
// time, so that inputs can name it).
struct mail_file {
    std::string rel;
    std::string content;
    bool fixed_time;
};

inline std::vector<mail_file> outbound_mail_files(const config_set& cfg)
{
    std::string base = outbound_name({"fidonet", 2, 5020, 1, 0}, cfg);
    std::string rel = base.substr(scratch().root().size() + 1);
    std::string packet(60, '\0');
    packet[18] = 2;
    const std::string sent = "box/deep/files/send.txt";
    return {{rel + ".out", packet, false},
            {rel + ".flo", "^" + scratch().path(sent) + "\n", false},
            {sent, "some file data\n", true}};
}

inline void put_mail_file(const mail_file& f)
{
    put_file(f.rel, f.content);
    if (f.fixed_time) {
        timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
        ::utimensat(AT_FDCWD, scratch().path(f.rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

// The names in `rel` of the scratch tree must be among `expected`, or begin with
// `prefix` when one is given.
inline void check_entries(const std::string& rel, const std::set<std::string>& expected,
                          const std::string& prefix = "")
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(scratch().path(rel), ec)) {
        std::string name = e.path().filename().string();
        if (expected.count(name)) continue;
        if (!prefix.empty() && name.starts_with(prefix)) continue;
        __builtin_trap();  // a file was made outside the session's directories
    }
}

// The directories of the tree, with what each may hold: the session's own directories
// are emptied after each input (the mail directories keep their mail); the others must
// hold only the names given.
struct tree_dir {
    const char* rel;
    std::set<std::string> expected;  // for the directories above the session's own
    const char* prefix;              // names beginning so are allowed and removed
    bool session_own;
    bool mail;
};

inline const std::vector<tree_dir>& tree_dirs()
{
    static const std::vector<tree_dir> dirs = {
        {"", {"box", "main.conf", "ob"}, nullptr, false, false},
        // The outbound of the own zone and one directory for each other zone.
        {"ob", {"outbound"}, "outbound", false, false},
        {"box", {"deep"}, nullptr, false, false},
        {"box/deep", {"in", "insecure", "tmp", "files"}, nullptr, false, false},
        {"box/deep/in", {}, nullptr, true, false},
        {"box/deep/insecure", {}, nullptr, true, false},
        {"box/deep/tmp", {}, nullptr, true, false},
        {"box/deep/files", {}, nullptr, true, true},
        {"ob/outbound", {}, nullptr, true, true},
    };
    return dirs;
}

// What an input changed is learnt from an inotify watch on every directory of the
// tree: an input that touched nothing costs one read. The events name what was made,
// removed or written; anything the watch cannot account for (its queue overflowed, a
// directory of the tree went) puts the whole tree back from scratch.
struct tree_watch {
    int fd = -1;
    std::map<int, const tree_dir*> dirs;  // by watch descriptor
    std::vector<mail_file> mail;          // of start_answering_tree
};

inline tree_watch& watch()
{
    static tree_watch w;
    return w;
}

inline void start_watch()
{
    tree_watch& w = watch();
    if (w.fd >= 0) ::close(w.fd);
    w.dirs.clear();
    w.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w.fd < 0) __builtin_trap();
    constexpr uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_MODIFY |
                              IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                              IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
    for (const tree_dir& d : tree_dirs()) {
        int wd = ::inotify_add_watch(w.fd, scratch().path(d.rel).c_str(), mask);
        if (wd < 0) __builtin_trap();
        w.dirs[wd] = &d;
    }
}

// Reads what the watch has; false when the queue is empty.
inline bool read_events(std::vector<char>& events)
{
    alignas(inotify_event) char buf[16384];
    ssize_t n = ::read(watch().fd, buf, sizeof buf);
    if (n <= 0) return false;
    events.insert(events.end(), buf, buf + n);
    return true;
}

inline void drop_events()
{
    std::vector<char> dropped;
    while (read_events(dropped)) dropped.clear();
}

// Every directory listed, checked and put back, the mail made again, the watch
// started afresh.
inline void reset_whole_tree()
{
    for (const tree_dir& d : tree_dirs()) {
        scratch().mkdir(d.rel);
        if (!d.session_own) {
            check_entries(d.rel, d.expected, d.prefix ? d.prefix : "");
            if (d.prefix) {
                std::error_code ec;
                for (const auto& e : std::filesystem::directory_iterator(scratch().path(d.rel), ec))
                    if (!d.expected.count(e.path().filename().string()))
                        std::filesystem::remove_all(e.path(), ec);
            }
        } else {
            empty_directory(d.rel);
        }
    }
    for (const mail_file& f : watch().mail) put_mail_file(f);
    start_watch();
}

// Removes what an input made and makes again the mail it changed.
inline void clean_answering_tree()
{
    // What the process remembers of the partials and of its own flow files goes with
    // them (and an input that frees all it took is what the leak check expects).
    forget_partial_headers(scratch().path("box/deep/tmp"));
    forget_own_flow_states();

    std::vector<char> events;
    if (!read_events(events)) return;  // nothing touched
    while (read_events(events)) {}

    std::set<std::string> remove, rewrite;
    const std::vector<mail_file>& mail = watch().mail;
    auto mail_named = [&mail](const std::string& rel) {
        for (const mail_file& f : mail)
            if (f.rel == rel) return true;
        return false;
    };
    bool whole = false;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= events.size() && !whole;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events.data() + at);
        at += sizeof(inotify_event) + e->len;
        auto it = watch().dirs.find(e->wd);
        if ((e->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) ||
            it == watch().dirs.end()) {
            whole = true;
            break;
        }
        const tree_dir& d = *it->second;
        if (e->len == 0) continue;  // the directory itself (its time)
        std::string name = e->name;
        std::string rel = d.rel[0] ? std::string(d.rel) + "/" + name : name;
        if (!d.session_own) {
            if (d.expected.count(name)) {
                // A part of the tree went, or was made again in its place.
                if (e->mask & (IN_DELETE | IN_MOVED_FROM | IN_CREATE | IN_MOVED_TO)) whole = true;
            } else if (d.prefix && name.starts_with(d.prefix)) {
                remove.insert(rel);  // another zone's outbound
            } else if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
                __builtin_trap();  // a file was made outside the session's directories
            }
        } else if (d.mail && mail_named(rel)) {
            rewrite.insert(rel);
        } else if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
            remove.insert(rel);
        } else if (d.mail && mail.empty() && (e->mask & (IN_DELETE | IN_MOVED_FROM)) == 0) {
            remove.insert(rel);
        }
    }
    if (whole) {
        reset_whole_tree();
        return;
    }
    std::error_code ec;
    for (const std::string& rel : remove) std::filesystem::remove_all(scratch().path(rel), ec);
    for (const mail_file& f : mail)
        if (rewrite.count(f.rel)) put_mail_file(f);
    drop_events();  // the watch saw this clean-up too
}

// The whole tree must be exactly as made at the start.
inline void check_whole_tree()
{
    const std::vector<mail_file>& mail = watch().mail;
    for (const tree_dir& d : tree_dirs()) {
        std::set<std::string> want = d.session_own ? std::set<std::string>{} : d.expected;
        for (const mail_file& f : mail) {
            auto cut = f.rel.rfind('/');
            if (f.rel.substr(0, cut) == d.rel) want.insert(f.rel.substr(cut + 1));
        }
        std::set<std::string> have;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(scratch().path(d.rel), ec))
            have.insert(e.path().filename().string());
        if (ec || have != want) __builtin_trap();  // the clean-up missed something
    }
    for (const mail_file& f : mail) {
        struct stat st;
        if (::lstat(scratch().path(f.rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) __builtin_trap();
        if (test::read_file(scratch().path(f.rel)) != f.content) __builtin_trap();
        if (f.fixed_time && st.st_mtim.tv_sec != 1700000000) __builtin_trap();
    }
}

// After each input: nothing beside the session's directories, then what the input
// changed made as it was.
inline void check_and_clean_answering_tree()
{
    clean_answering_tree();
    if (check_reset()) check_whole_tree();
}

// Call from LLVMFuzzerInitialize after answering_config: the mail (when `mail_cfg` is
// given) and the watch that later shows what an input touched.
inline void start_answering_tree(const config_set* mail_cfg)
{
    if (mail_cfg) watch().mail = outbound_mail_files(*mail_cfg);
    reset_whole_tree();
}

// Feeds `data` as a caller's byte stream into one end of a local socket pair and shuts
// that end's write side, while `answer` runs the daemon's side on the other end. The
// bytes wait in the socket before it starts and room enough for its answers is kept
// on its side, so no thread is needed; only an input the socket cannot hold at once is
// written (and the answers read) by a thread of its own. Then both ends are closed and
// the scratch tree is checked and put back.
inline void answer_caller_bytes(const std::uint8_t* data, std::size_t size,
                                const std::function<void(int fd)>& answer)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    int peer = fds[1];
    int room = static_cast<int>(size) + 65536;
    ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    // The answers stay in the daemon's side until the close: give them room (beyond the
    // system's limit where the process may).
    int answers = 4 << 20;
    if (::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUFFORCE, &answers, sizeof answers) != 0)
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &answers, sizeof answers);

    const std::uint8_t* at = data;
    std::size_t left = size;
    auto send_some = [&](int flags) {
        while (left > 0) {
            ssize_t n = ::send(peer, at, left, MSG_NOSIGNAL | flags);
            if (n <= 0) return;
            at += n;
            left -= static_cast<std::size_t>(n);
        }
    };
    send_some(MSG_DONTWAIT);
    if (left == 0) {
        ::shutdown(peer, SHUT_WR);
        answer(fds[0]);
    } else {
        std::thread writer([&] {
            send_some(0);
            ::shutdown(peer, SHUT_WR);
            char buf[4096];
            while (::recv(peer, buf, sizeof buf, 0) > 0) {}
        });
        answer(fds[0]);
        ::shutdown(fds[0], SHUT_RDWR);
        writer.join();
    }
    ::close(fds[0]);
    ::close(peer);
    check_and_clean_answering_tree();
}

}  // namespace vornd::fuzz
