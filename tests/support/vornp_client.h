// SPDX-License-Identifier: GPL-2.0-or-later
// A raw caller that runs a whole session against a daemon: the opening, the login
// (with a CRAM-MD5 response when the daemon sent a challenge and a password is
// given), files offered one at a time with their data frames, resumes through M_GET,
// and the end of the batch. Header-only, so that benchmarks can use it too.
#pragma once
#include <cinttypes>
#include <optional>
#include <string>
#include <vector>

#include "support/daemon_fixture.h"
#include "protocol/auth.h"

namespace vornd::e2e {

struct outgoing_file {
    std::string name;        // net name, no blanks
    std::string data;
    uint32_t time = 1700000000;
    bool expect_resume = false;  // the daemon holds a partial: wait for its M_GET
    // Stop after this many bytes of the file were sent and drop the connection
    // (leaves a partial on the daemon's side); npos: send it all.
    size_t cut_after = std::string::npos;
};

struct session_plan {
    std::string address;            // presented in M_ADR
    std::string password = "-";     // "-": none
    std::vector<outgoing_file> files;
    std::chrono::milliseconds step_limit = std::chrono::seconds(30);
    size_t frame_size = 4096;
};

struct session_result {
    bool logged_in = false;
    bool secure = false;
    int confirmed = 0;            // files answered with M_GOT
    int resumed = 0;              // files continued after an M_GET
    bool finished = false;        // both batches ended and the daemon closed
    std::string error;            // first thing that went wrong
    std::string challenge_word;   // the daemon's "CRAM-MD5-..." option word, if any
    std::string sent_password;    // what went out in M_PWD
};

inline std::string data_frame(const char* bytes, size_t len)
{
    std::string f;
    f += static_cast<char>((len >> 8) & 0x7F);
    f += static_cast<char>(len & 0xFF);
    f.append(bytes, len);
    return f;
}

inline std::string file_words(const outgoing_file& f, uint64_t offset)
{
    char buf[400];
    std::snprintf(buf, sizeof buf, "%s %zu %" PRIu32 " %" PRIu64, f.name.c_str(), f.data.size(),
                  f.time, offset);
    return buf;
}

// The daemon's opening, up to its M_ADR: the CRAM-MD5 option word if one was sent.
// False when the daemon refused (M_BSY/M_ERR) or said nothing in time.
inline bool read_opening(raw_peer& peer, std::string& challenge_word, std::string& error,
                         std::chrono::milliseconds limit)
{
    frame f;
    while (peer.read_frame(f, limit)) {
        if (!f.command) continue;
        if (f.type == M_NUL && f.data.rfind("OPT ", 0) == 0) {
            std::istringstream words(f.data.substr(4));
            std::string w;
            while (words >> w)
                if (w.rfind("CRAM-MD5-", 0) == 0) challenge_word = w;
        }
        if (f.type == M_ADR) return true;
        if (f.type == M_BSY || f.type == M_ERR) {
            error = (f.type == M_BSY ? "M_BSY " : "M_ERR ") + f.data;
            return false;
        }
    }
    error = "no opening";
    return false;
}

// The M_PWD text for `password` against the daemon's option word.
inline std::string password_text(const std::string& password, const std::string& challenge_word)
{
    if (password == "-" || challenge_word.empty()) return password;
    auto r = cram_response(password, parse_challenge(challenge_word));
    return r ? *r : password;
}

// Waits for the daemon's answer to the file in flight: M_GOT, M_SKIP or M_GET (its
// offset in `offset`). Files the daemon offers are skipped; its M_EOB is noted in
// `peer_eob`. Returns the type, or -1.
inline int read_file_answer(raw_peer& peer, const outgoing_file& file, uint64_t& offset,
                            std::string& text, bool& peer_eob, std::chrono::milliseconds limit)
{
    frame f;
    while (peer.read_frame(f, limit)) {
        if (!f.command) continue;
        if (f.type == M_EOB) peer_eob = true;
        if (f.type == M_FILE) {
            std::istringstream w(f.data);
            std::string name, size, time;
            w >> name >> size >> time;
            peer.send_message(M_SKIP, name + " " + size + " " + time);
            continue;
        }
        if (f.type == M_ERR) {
            text = f.data;
            return M_ERR;
        }
        if (f.type != M_GOT && f.type != M_SKIP && f.type != M_GET) continue;
        std::istringstream w(f.data);
        std::string name;
        w >> name;
        if (name != file.name) continue;
        if (f.type == M_GET) {
            std::string size, time;
            w >> size >> time >> offset;
        }
        text = f.data;
        return f.type;
    }
    return -1;
}

// The rest of a session after the daemon's opening (whose CRAM-MD5 option word is
// `challenge_word`): the login, the files and the end of the batch.
inline session_result continue_session(raw_peer& peer, const session_plan& plan,
                                       const std::string& challenge_word)
{
    session_result r;
    r.challenge_word = challenge_word;
    r.sent_password = password_text(plan.password, r.challenge_word);
    if (!peer.send_message(M_NUL, "SYS raw caller") || !peer.send_message(M_NUL, "ZYZ Tester") ||
        !peer.send_message(M_ADR, plan.address) || !peer.send_message(M_PWD, r.sent_password)) {
        r.error = "send failed in the login";
        return r;
    }
    frame f;
    for (;;) {
        if (!peer.read_frame(f, plan.step_limit)) {
            r.error = "no M_OK";
            return r;
        }
        if (!f.command) continue;
        if (f.type == M_OK) break;
        if (f.type == M_ERR || f.type == M_BSY) {
            r.error = (f.type == M_ERR ? "M_ERR " : "M_BSY ") + f.data;
            return r;
        }
    }
    r.logged_in = true;
    r.secure = f.data == "secure";
    bool peer_eob = false;

    for (const outgoing_file& file : plan.files) {
        uint64_t offset = 0;
        std::string text;
        if (!peer.send_message(M_FILE, file_words(file, 0))) {
            r.error = "send failed on M_FILE";
            return r;
        }
        if (file.expect_resume) {
            int answer = read_file_answer(peer, file, offset, text, peer_eob, plan.step_limit);
            if (answer != M_GET) {
                r.error = "expected M_GET for " + file.name + ", got " + std::to_string(answer) + " " + text;
                return r;
            }
            if (!peer.send_message(M_FILE, file_words(file, offset))) return r;
            ++r.resumed;
        }
        size_t end = file.data.size();
        if (file.cut_after < end) end = file.cut_after;
        for (size_t at = offset; at < end;) {
            size_t n = std::min(plan.frame_size, end - at);
            if (!peer.send_bytes(data_frame(file.data.data() + at, n))) {
                r.error = "send failed in the data of " + file.name;
                return r;
            }
            at += n;
        }
        if (file.cut_after < file.data.size()) {
            r.error = "cut";
            return r;
        }
        if (file.data.empty() && !peer.send_bytes(data_frame("", 0))) return r;
        int answer = read_file_answer(peer, file, offset, text, peer_eob, plan.step_limit);
        if (answer != M_GOT) {
            r.error = "no M_GOT for " + file.name + " (" + std::to_string(answer) + " " + text + ")";
            return r;
        }
        ++r.confirmed;
    }
    std::string eob;
    if (!peer.send_message(M_EOB, "")) {
        r.error = "send failed on M_EOB";
        return r;
    }
    while (!peer_eob) {
        if (!peer.read_frame(f, plan.step_limit)) {
            r.error = "no M_EOB";
            return r;
        }
        if (!f.command) continue;
        if (f.type == M_FILE) {
            std::istringstream w(f.data);
            std::string name, size, time;
            w >> name >> size >> time;
            peer.send_message(M_SKIP, name + " " + size + " " + time);
        }
        if (f.type == M_EOB) peer_eob = true;
    }
    r.finished = peer.closed_by_peer(plan.step_limit);
    if (!r.finished) r.error = "the daemon did not close";
    return r;
}

// Runs one session as the caller on a connected peer.
inline session_result run_session_on(raw_peer& peer, const session_plan& plan)
{
    session_result r;
    if (!read_opening(peer, r.challenge_word, r.error, plan.step_limit)) return r;
    return continue_session(peer, plan, r.challenge_word);
}

inline session_result run_session(int port, const session_plan& plan)
{
    raw_peer peer;
    if (!peer.connect(port)) {
        session_result r;
        r.error = "connect failed";
        return r;
    }
    return run_session_on(peer, plan);
}

// Every regular file under `dir` (recursively) with its bytes, by file name.
inline std::vector<std::pair<std::string, std::string>> files_under(const std::string& dir)
{
    std::vector<std::pair<std::string, std::string>> found;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file()) found.emplace_back(e.path().filename().string(), slurp(e.path().string()));
    return found;
}

// Open descriptors of a process.
inline int open_descriptors(pid_t pid)
{
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Peak resident memory (KiB) and threads of a process, from /proc.
struct proc_figures {
    long peak_kib = 0;
    long rss_kib = 0;
    int threads = 0;
};

inline proc_figures process_figures(pid_t pid)
{
    proc_figures s;
    std::istringstream lines(slurp("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("VmHWM:", 0) == 0) s.peak_kib = std::atol(line.c_str() + 6);
        if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
    }
    return s;
}

// Deterministic content for file `index` of caller `caller`: distinct per file.
inline std::string file_content(int caller, int index, size_t size)
{
    std::string s(size, '\0');
    uint32_t x = static_cast<uint32_t>(caller * 7919 + index * 104729 + 1);
    for (size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace vornd::e2e
