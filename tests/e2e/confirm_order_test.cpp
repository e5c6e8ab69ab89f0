// SPDX-License-Identifier: GPL-2.0-or-later
// The order of a receiving daemon's syncs and its confirmations, read from the system
// calls of the real daemon under strace: no M_GOT for a file leaves before a sync of the
// file's data has returned, and a sync of the inbound directory that began after the
// file's name went there has returned too. And a sending daemon's syncs of its flow
// file: the marks of files confirmed together are made durable together.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/delivery.h"
#include "support/two_nodes.h"
#include "support/vornp_client.h"

namespace vornd::e2e {
namespace {

// The text of a trace written with -xx: every byte of a string or a path as \xNN.
std::string unhex(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// One line of the trace: a call begun (and perhaps ended) or one that ends now.
struct call_event {
    int tid = 0;
    std::string name;
    bool begins = false;
    bool ends = false;
    bool ok = false;                   // ended with a result other than -1
    std::string fd_path;               // the first descriptor's path ("<...>")
    std::vector<std::string> strings;  // the quoted arguments, decoded
};

// Parses a trace of `strace -f -y -xx`; a resumed call takes the arguments of its start.
std::vector<call_event> read_trace(const std::string& path)
{
    std::vector<call_event> events;
    std::map<int, call_event> begun;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        call_event e;
        e.tid = std::atoi(line.c_str());
        std::string_view rest = std::string_view(line).substr(line.find_first_not_of(' ', space));
        if (rest.starts_with("+++") || rest.starts_with("---")) continue;
        const bool resumed = rest.starts_with("<... ");
        if (resumed) {
            auto it = begun.find(e.tid);
            if (it == begun.end()) continue;
            e = it->second;
            begun.erase(it);
            e.begins = false;
        } else {
            size_t paren = rest.find('(');
            if (paren == std::string_view::npos) continue;
            e.name = std::string(rest.substr(0, paren));
            e.begins = true;
            size_t lt = rest.find('<', paren);
            size_t comma = rest.find_first_of(",)", paren);
            if (lt != std::string_view::npos && lt < comma) {
                size_t gt = rest.find('>', lt);
                e.fd_path = unhex(rest.substr(lt + 1, gt - lt - 1));
            }
            for (size_t q = rest.find('"'); q != std::string_view::npos; q = rest.find('"', q + 1)) {
                size_t end = rest.find('"', q + 1);
                if (end == std::string_view::npos) break;
                e.strings.push_back(unhex(rest.substr(q + 1, end - q - 1)));
                q = end;
            }
        }
        if (rest.find("<unfinished ...>") != std::string_view::npos) {
            begun[e.tid] = e;
            events.push_back(e);
            continue;
        }
        size_t eq = rest.rfind(" = ");
        e.ends = eq != std::string_view::npos;
        e.ok = e.ends && !rest.substr(eq + 3).starts_with("-1");
        events.push_back(e);
    }
    return events;
}

bool is_sync(const call_event& e)
{
    return e.name == "fsync" || e.name == "fdatasync";
}

bool is_send(const call_event& e)
{
    return (e.name == "sendto" || e.name == "write" || e.name == "sendmsg" || e.name == "writev") &&
           e.fd_path.starts_with("socket:");
}

// strace attached to every thread of a running process, writing to `out`.
class tracer {
public:
    tracer(pid_t pid, const std::string& out)
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            std::string target = std::to_string(pid);
            ::execlp("strace", "strace", "-f", "-qq", "-y", "-xx", "-s", "65536", "-o", out.c_str(),
                     "-e", "trace=fsync,fdatasync,syncfs,rename,renameat,renameat2,link,linkat,"
                     "sendto,sendmsg,write,writev",
                     "-p", target.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Attached once every thread of the process names the tracer.
        attached_ = wait_until([&] { return all_traced(pid); }, std::chrono::seconds(30));
    }
    ~tracer() { stop(); }

    bool attached() const { return attached_; }

    // Detaches; the trace is complete once this returns.
    void stop()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    bool all_traced(pid_t pid) const
    {
        std::error_code ec;
        int threads = 0;
        for (auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream status(task.path() / "status");
            std::string line;
            bool traced = false;
            while (std::getline(status, line))
                if (line.starts_with("TracerPid:")) traced = std::atoi(line.c_str() + 10) == pid_;
            if (!traced) return false;
            ++threads;
        }
        return threads > 0;
    }

    pid_t pid_ = -1;
    bool attached_ = false;
};

class ConfirmOrder : public two_nodes_test {
protected:
    ConfirmOrder() : two_nodes_test("Sender", "Receiver") {}
    delivery mail;
};

TEST_F(ConfirmOrder, NoConfirmationLeavesBeforeTheSyncsOfItsFileHaveReturned)
{
    // Many small files sent without a pause between them, and a few larger ones: the
    // receiver confirms them in groups as they come.
    constexpr int files = 60;
    mail.queue(a, "139c0002.flo", "g", files, 1000);
    a.know(b);
    ASSERT_TRUE(b.start_listening({"-s"}));
    const std::string trace = b.path("trace.txt");
    tracer strace_b(b.pid(), trace);
    ASSERT_TRUE(strace_b.attached()) << "strace could not attach to the receiver";
    ASSERT_TRUE(a.start({"-p", "-P", b.address()}));
    EXPECT_EQ(a.wait_exit(std::chrono::seconds(120)).status, 0) << a.log();
    strace_b.stop();
    delivery_count c = mail.count({&b});
    EXPECT_EQ(c.arrived, files) << b.log();
    EXPECT_EQ(c.lost + c.duplicates + c.corrupt, 0);

    // strace names descriptors by their canonical paths.
    const std::string inbound = std::filesystem::canonical(b.path("in-insecure")).string();
    auto canonical = [](const std::string& path) {
        return std::filesystem::weakly_canonical(path).string();
    };
    std::vector<call_event> events = read_trace(trace);
    std::map<std::string, size_t> data_synced;  // data file -> event where its sync ended
    struct dir_sync { size_t began, ended; };
    std::vector<dir_sync> dir_syncs;
    std::map<size_t, size_t> begun_at;          // event of an ending -> event of its start
    std::map<int, size_t> open_start;           // thread -> event of its unfinished start
    struct placement { std::string data; size_t ended; };
    std::map<std::string, placement> placed;    // inbound name -> its move
    std::set<std::string> confirmed;
    int groups = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const call_event& e = events[i];
        size_t began = i;
        if (e.begins && !e.ends) {
            open_start[e.tid] = i;
            if (!is_send(e)) continue;
        } else if (!e.begins) {
            began = open_start[e.tid];
        }
        if (e.ends && e.ok && is_sync(e)) {
            if (e.fd_path == inbound) dir_syncs.push_back({began, i});
            else if (e.fd_path.ends_with(".dt")) data_synced[e.fd_path] = i;
        }
        if (e.ends && e.ok && e.name.starts_with("rename") && e.strings.size() == 2 &&
            canonical(e.strings[1]).starts_with(inbound + "/"))
            placed[canonical(e.strings[1]).substr(inbound.size() + 1)] = {canonical(e.strings[0]), i};
        if (!is_send(e) || !e.begins) continue;
        std::string sent;
        for (const std::string& s : e.strings) sent += s;
        bool any = false;
        for (const auto& [name, where] : placed) {
            if (confirmed.count(name) || sent.find(std::string(1, '\x06') + name + " ") == std::string::npos)
                continue;
            confirmed.insert(name);
            any = true;
            auto data = data_synced.find(where.data);
            EXPECT_TRUE(data != data_synced.end() && data->second < i)
                << name << ": M_GOT sent before the sync of its data " << where.data << " returned";
            bool name_safe = false;
            for (const dir_sync& d : dir_syncs) name_safe |= d.began > where.ended && d.ended < i;
            EXPECT_TRUE(name_safe) << name << ": M_GOT sent before a sync of " << inbound
                                   << " begun after its move had returned";
        }
        groups += any;
    }
    EXPECT_EQ(static_cast<int>(confirmed.size()), files) << "confirmations found in the trace";
    std::printf("[ figures  ] %d files confirmed in %d sends, %zu syncs of the inbound\n",
                static_cast<int>(confirmed.size()), groups, dir_syncs.size());
}

// A raw caller that takes every file the daemon sends, then confirms them all in one
// write: the daemon reads the M_GOTs one by one, deletes each file and marks its line,
// and makes the marks durable with one sync for the whole group, not one per file.
TEST_F(ConfirmOrder, MarksOfFilesConfirmedTogetherTakeOneSync)
{
    constexpr int files = 20;
    mail.queue(b, "139c0001.flo", "m", files, 500);
    b.know(a);
    ASSERT_TRUE(b.start_listening({"-s"}));
    const std::string trace = b.path("trace.txt");
    tracer strace_b(b.pid(), trace);
    ASSERT_TRUE(strace_b.attached()) << "strace could not attach to the sender";

    raw_peer peer;
    ASSERT_TRUE(peer.connect(b.port()));
    std::string challenge, error;
    ASSERT_TRUE(read_opening(peer, challenge, error, std::chrono::seconds(30))) << error;
    ASSERT_TRUE(peer.login(a.address(), std::chrono::seconds(30))) << b.log();
    ASSERT_TRUE(peer.send_message(M_EOB, ""));
    std::string answers;
    std::vector<std::string> offered;
    size_t left = 0;
    frame f;
    while (static_cast<int>(offered.size()) < files || left > 0) {
        ASSERT_TRUE(peer.read_frame(f, std::chrono::seconds(30))) << b.log();
        if (!f.command) {
            left -= std::min(left, f.data.size());
            continue;
        }
        if (f.type != M_FILE) continue;
        std::istringstream w(f.data);
        std::string name, size, time;
        w >> name >> size >> time;
        offered.push_back(name);
        left = std::stoul(size);
        answers += message_frame(M_GOT, name + " " + size + " " + time);
    }
    ASSERT_TRUE(peer.send_bytes(answers));
    std::string eob;
    ASSERT_TRUE(peer.read_until(M_EOB, eob, std::chrono::seconds(30))) << b.log();
    EXPECT_TRUE(peer.closed_by_peer(std::chrono::seconds(30)));
    ASSERT_TRUE(wait_until([&] { return b.log_has("done (from"); }, std::chrono::seconds(30)))
        << b.log();
    strace_b.stop();

    delivery_count c = mail.count({});
    EXPECT_EQ(c.waiting, 0) << "files left in the sender's spool";
    int flow_syncs = 0;
    for (const call_event& e : read_trace(trace))
        flow_syncs += e.ends && e.ok && is_sync(e) && e.fd_path.ends_with("/139c0001.flo");
    EXPECT_GE(flow_syncs, 1) << "the marks were never made durable";
    EXPECT_LE(flow_syncs, 2) << files << " files confirmed in one write";
    std::printf("[ figures  ] %d files confirmed together, %d syncs of the flow file\n", files,
                flow_syncs);
}

}  // namespace
}  // namespace vornd::e2e
