// SPDX-License-Identifier: GPL-2.0-or-later
// The answering side of a session under fuzzing: a configuration read from the scratch
// tree (inbounds and a temporary inbound two levels down, an outbound of its own,
// nodes with and without passwords), mail waiting for 2:5020/1, and the check after
// each input that every file the session made stayed in those directories.
//
// The tree is made once and put back cheaply after each input: every directory and
// mail file is given an old fixed time, so that one stat shows whether an input added,
// removed or rewrote anything there, and only what changed is listed, emptied and made
// again. The caller's bytes wait in the socket before the session starts, and the
// session runs on the fuzzer's own thread.
#pragma once
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "config/config_set.h"
#include "fuzz/scratch.h"
#include "inbound/partial_headers.h"
#include "outbound/names.h"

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

// Mail waiting for 2:5020/1: a netmail packet and a flow file naming a file that is
// removed once sent, at a fixed time so that inputs can name it. Made again after each
// input that sent, removed or changed any of them.
inline void put_outbound_mail(const config_set& cfg)
{
    test::temp_tree& tree = scratch();
    std::string base = outbound_name({"fidonet", 2, 5020, 1, 0}, cfg);
    std::string rel = base.substr(tree.root().size() + 1);
    std::string packet(60, '\0');
    packet[18] = 2;
    tree.write(rel + ".out", packet);
    std::string sent = tree.write("box/deep/files/send.txt", "some file data\n");
    timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimes(sent.c_str(), times);
    tree.write(rel + ".flo", "^" + sent + "\n");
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

// The time of every directory and mail file of the tree while no input has touched it.
inline constexpr time_t untouched_time = 1600000000;

inline void mark_untouched(const std::string& rel)
{
    timespec times[2] = {{untouched_time, 0}, {untouched_time, 0}};
    ::utimensat(AT_FDCWD, scratch().path(rel).c_str(), times, 0);
}

// True when `rel` still has the time mark_untouched gave it (a file also its `size`).
inline bool untouched(const std::string& rel, off_t size = -1)
{
    struct stat st;
    if (::stat(scratch().path(rel).c_str(), &st) != 0) return false;
    return st.st_mtim.tv_sec == untouched_time && st.st_mtim.tv_nsec == 0 &&
           (size < 0 || st.st_size == size);
}

// The mail files of put_outbound_mail, relative to the tree, with their sizes.
struct mail_file {
    std::string rel;
    off_t size;
    bool marked;  // given the untouched time (send.txt keeps its own)
};

inline std::vector<mail_file> outbound_mail_files(const config_set& cfg)
{
    std::string base = outbound_name({"fidonet", 2, 5020, 1, 0}, cfg);
    std::string rel = base.substr(scratch().root().size() + 1);
    return {{rel + ".out", 60, true},
            {rel + ".flo", static_cast<off_t>(1 + scratch().path("box/deep/files/send.txt").size() + 1), true},
            {"box/deep/files/send.txt", 15, false}};
}

// After each input: nothing beside the session's directories, then what the input
// changed made as it was (with the mail of `mail_cfg` when one is given). Only a
// directory whose time moved is listed.
inline void check_and_clean_answering_tree(const config_set* mail_cfg = nullptr)
{
    // What the process remembers of the partials goes with them (and an input that
    // frees all it took is what the leak check expects).
    forget_partial_headers(scratch().path("box/deep/tmp"));
    static const char* const emptied[] = {"box/deep/in", "box/deep/insecure", "box/deep/tmp"};
    static const char* const mail_dirs[] = {"box/deep/files", "ob/outbound"};
    std::vector<std::string> touched;
    auto changed = [&touched](const std::string& rel) {
        if (untouched(rel)) return false;
        touched.push_back(rel);
        return true;
    };
    if (changed("")) check_entries("", {"box", "main.conf", "ob"});
    // The outbound of the own zone and one directory for each other zone.
    bool mail_gone = false;
    if (changed("ob")) {
        check_entries("ob", {}, "outbound");
        empty_directory("ob");
        scratch().mkdir("ob/outbound");
        mail_gone = true;
    }
    if (changed("box")) check_entries("box", {"deep"});
    if (changed("box/deep")) check_entries("box/deep", {"in", "insecure", "tmp", "files"});
    for (const char* dir : emptied)
        if (changed(dir)) {
            scratch().mkdir(dir);
            empty_directory(dir);
        }
    for (const char* dir : mail_dirs)
        if (changed(dir)) mail_gone = true;
    if (mail_cfg)
        for (const mail_file& f : outbound_mail_files(*mail_cfg))
            if (f.marked ? !untouched(f.rel, f.size) : ::access(scratch().path(f.rel).c_str(), F_OK) != 0)
                mail_gone = true;
    if (mail_gone) {
        for (const char* dir : mail_dirs) {
            scratch().mkdir(dir);
            empty_directory(dir);
            touched.push_back(dir);
        }
        if (mail_cfg) {
            put_outbound_mail(*mail_cfg);
            for (const mail_file& f : outbound_mail_files(*mail_cfg))
                if (f.marked) mark_untouched(f.rel);
        }
    }
    // Marking a directory's time never moves its parent's.
    for (auto it = touched.rbegin(); it != touched.rend(); ++it) mark_untouched(*it);
}

// Call from LLVMFuzzerInitialize after answering_config: the mail (when `mail_cfg` is
// given) and the times that later show what an input touched.
inline void start_answering_tree(const config_set* mail_cfg)
{
    if (mail_cfg) {
        put_outbound_mail(*mail_cfg);
        for (const mail_file& f : outbound_mail_files(*mail_cfg))
            if (f.marked) mark_untouched(f.rel);
    }
    for (const char* dir : {"box/deep/in", "box/deep/insecure", "box/deep/tmp", "box/deep/files",
                            "ob/outbound", "box/deep", "box", "ob", ""})
        mark_untouched(dir);
}

// Feeds `data` as a caller's byte stream into one end of a local socket pair and shuts
// that end's write side, while `answer` runs the daemon's side on the other end. The
// bytes wait in the socket before it starts and room enough for its answers is kept
// on its side, so no thread is needed; only an input the socket cannot hold at once is
// written (and the answers read) by a thread of its own. Then both ends are closed and
// the scratch tree is checked and put back (with the mail of `mail_cfg`).
inline void answer_caller_bytes(const std::uint8_t* data, std::size_t size,
                                const std::function<void(int fd)>& answer,
                                const config_set* mail_cfg = nullptr)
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
    check_and_clean_answering_tree(mail_cfg);
}

}  // namespace vornd::fuzz
