// SPDX-License-Identifier: GPL-2.0-or-later
// The status listener of a real daemon during a real transfer between two daemons, read
// by the real readers a sysop and a monitoring system use: chromium renders the page,
// promtool checks the metrics and prometheus_client's parser reads their figures. Then
// what a stranger may send it: other methods, paths out of the tree, a missing token, a
// huge request line, a slow client and a thousand connections at once.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "support/daemon_files.h"
#include "support/http_client.h"
#include "support/run_vornd.h"
#include "support/two_nodes.h"

namespace vornd::e2e {
namespace {

// Runs a shell command; its standard output, and its exit status in `status`.
std::string run_command(const std::string& command, int& status)
{
    std::string out;
    status = -1;
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buf[8192];
        size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
        int rc = ::pclose(p);
        status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return out;
}

// chromium headless, as a sysop's browser: a fresh profile, nothing fetched but the page.
std::string chromium(const node& n, const std::string& what, const std::string& url, int& status)
{
    static int profiles = 0;
    std::string profile = n.path("chromium-profile-" + std::to_string(profiles++));
    std::filesystem::create_directories(profile);
    std::string command = "chromium --headless --disable-gpu --disable-quic --no-first-run "
                          "--disable-background-networking --disable-component-update --disable-sync "
                          "--user-data-dir=" + profile + (::geteuid() == 0 ? " --no-sandbox " : " ") + what +
                          " '" + url + "' 2>" + n.path("chromium.err");
    return run_command(command, status);
}

// The samples of a /metrics body as prometheus_client's parser reads them.
std::map<std::string, double> parsed_metrics(const node& n, const std::string& body)
{
    spit(n.path("metrics.txt"), body);
    int status = 0;
    std::string lines = run_command("/usr/bin/python3 " VORND_SOURCE_DIR "/tests/e2e/data/metrics_figures.py < " +
                                        n.path("metrics.txt"), status);
    std::map<std::string, double> figures;
    EXPECT_EQ(status, 0) << lines;
    std::istringstream in(lines);
    std::string key;
    double value;
    while (in >> key >> value) figures[key] = value;
    return figures;
}

// A connection to loopback `port` begun without waiting for it: a client of a flood.
// The descriptor, or -1.
long resident_kib(pid_t pid)
{
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return -1;
}

class StatusListenerE2e : public two_nodes_test {
protected:
    void SetUp() override {
        status_port = free_port();
        a.add_extra("status-listen 127.0.0.1:" + std::to_string(status_port) + "\nbinlog " + a.path("binlog") + "\n");
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(status_port) + path;
    }
    int status_port = 0;
};

TEST_F(StatusListenerE2e, PageAndMetricsFollowARealTransfer)
{
    // Slow enough that the page is read while the file is on its way.
    a.know(b, "secret", "-bw 40k");
    b.know(a, "secret");
    a.add_extra("node 2:5020/3 - -\n");
    const std::string file = a.path("files/long.bin");
    const size_t size = 1200 * 1024;
    spit(file, random_bytes(size, 11));
    spit(a.path(outbound_file(2, "flo")), "^" + file + "\n");
    spit(a.path(outbound_file(3, "hut")), std::string(300, 'n'));  // waits: node 3 is never called

    ASSERT_TRUE(b.start_listening({"-s"}));
    ASSERT_TRUE(a.start_listening());
    ASSERT_TRUE(wait_until([&] { return http_get(status_port, "/status.json").body.find("\"sending\":{") != std::string::npos; }, 60s))
        << a.log();

    // The page as a browser gets it, while the session runs.
    std::string dom;
    bool seen = wait_until([&] {
        int status = 0;
        dom = chromium(a, "--dump-dom", url("/"), status);
        EXPECT_EQ(status, 0) << slurp(a.path("chromium.err"));
        return dom.find("class=\"session\"") != std::string::npos || a.log_has("done (to ");
    }, 90s);
    ASSERT_TRUE(seen);
    const size_t session_row = dom.find("<tr class=\"session\">");
    ASSERT_NE(session_row, std::string::npos) << "the session ended before the page was read\n" << dom;
    const std::string row = dom.substr(session_row, dom.find("</tr>", session_row) - session_row);
    for (const char* want : {"2:5020/2@fidonet", "out", "127.0.0.1", "long.bin"})
        EXPECT_NE(row.find(want), std::string::npos) << want << " in " << row;
    const size_t queue_row = dom.find("<tr class=\"queued\"><td>2:5020/3@fidonet");
    EXPECT_NE(queue_row, std::string::npos) << dom;
    EXPECT_EQ(dom.find("<script"), std::string::npos);
    EXPECT_NE(dom.find("<svg"), std::string::npos);

    // A picture of it, kept with the build for a person to look at.
    std::filesystem::create_directories(VORND_ARTEFACT_DIR);
    const std::string shot = std::string(VORND_ARTEFACT_DIR) + "/status-page.png";
    std::filesystem::remove(shot);
    int status = 0;
    chromium(a, "--screenshot=" + shot + " --window-size=420,1400", url("/"), status);
    EXPECT_EQ(status, 0) << slurp(a.path("chromium.err"));
    EXPECT_TRUE(std::filesystem::exists(shot));

    ASSERT_TRUE(b.wait_log(done_from(a), 120s)) << a.log() << b.log();
    ASSERT_TRUE(a.wait_log(done_to(b), 30s)) << a.log();

    http_answer metrics = http_get(status_port, "/metrics");
    ASSERT_EQ(metrics.status, 200) << metrics.head;
    EXPECT_NE(metrics.head.find("text/plain; version=0.0.4"), std::string::npos) << metrics.head;
    spit(a.path("metrics.txt"), metrics.body);
    std::string check = run_command("promtool check metrics < " + a.path("metrics.txt") + " 2>&1", status);
    EXPECT_EQ(status, 0) << check;

    std::map<std::string, double> m = parsed_metrics(a, metrics.body);
    EXPECT_EQ(m["vornd_transferred_bytes_total{direction=out}"], double(size));
    EXPECT_EQ(m["vornd_transferred_files_total{direction=out}"], 1);
    EXPECT_EQ(m["vornd_transferred_files_total{direction=in}"], 0);
    EXPECT_EQ(m["vornd_sessions_total{direction=out,result=ok}"], 1);
    EXPECT_EQ(m["vornd_sessions_total{direction=out,result=failed}"], 0);
    EXPECT_EQ(m["vornd_sessions_running{direction=out}"], 0);
    EXPECT_EQ(m["vornd_session_duration_seconds_count{}"], 1);
    EXPECT_EQ(m["vornd_queue_files{node=2:5020/3@fidonet}"], 1);
    EXPECT_EQ(m["vornd_queue_bytes{node=2:5020/3@fidonet}"], 300);
    // What was sent waits no more (the node may still show, with its flow file or flag).
    EXPECT_EQ(m["vornd_queue_files{node=2:5020/2@fidonet}"], 0);
    EXPECT_EQ(m["vornd_build_info{version=1.0.4}"], 1);
    EXPECT_GT(m["vornd_node_last_good_session_timestamp_seconds{node=2:5020/2}"], 0);

    // The same figures in the JSON, with the session's traffic in the history.
    http_answer json = http_get(status_port, "/status.json");
    ASSERT_EQ(json.status, 200);
    spit(a.path("status.json"), json.body);
    std::string parsed = run_command("/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                                     "print(d[\"totals\"][\"bytes\"][\"out\"], d[\"traffic\"][\"days\"][29][\"bytes_out\"], "
                                     "d[\"traffic\"][\"nodes\"][0][\"node\"], len(d[\"sessions\"]))' " + a.path("status.json"),
                                     status);
    EXPECT_EQ(status, 0) << json.body;
    EXPECT_EQ(parsed, std::to_string(size) + " " + std::to_string(size) + " 2:5020/2 0\n");
}

TEST_F(StatusListenerE2e, StrangersGetShortAnswersAndSessionsGoOn)
{
    a.add_extra("status-token 6ad0c8e2-status-token-19f3\n");
    const std::string token = "6ad0c8e2-status-token-19f3";
    ASSERT_TRUE(a.start_listening());
    ASSERT_TRUE(wait_until([&] { return http_get(status_port, "/metrics", token).status == 200; }, 30s)) << a.log();
    const long rss_before = resident_kib(a.pid());

    struct { const char* method; const char* path; const char* token; int status; } cases[] = {
        {"POST", "/metrics", token.c_str(), 405}, {"PUT", "/", token.c_str(), 405},
        {"DELETE", "/status.json", token.c_str(), 405}, {"GET", "/../etc/passwd", token.c_str(), 404},
        {"GET", "/%2e%2e/%2e%2e/etc/passwd", token.c_str(), 404}, {"GET", "/metrics/", token.c_str(), 404},
        {"GET", "/metrics", "", 401}, {"GET", "/metrics", "wrong-token", 401},
        {"GET", "/", "6ad0c8e2-status-token-19f", 401}, {"HEAD", "/", token.c_str(), 200},
    };
    for (const auto& c : cases) {
        http_answer r = http_get(status_port, c.path, c.token, c.method);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << "\n" << r.head;
        if (c.status != 200) {
            EXPECT_LT(r.body.size(), 100u) << r.body;
        }
        EXPECT_EQ(r.body.find("root:"), std::string::npos);
    }
    EXPECT_TRUE(http_get(status_port, "/", token, "HEAD").body.empty());

    // A request line of 1 MiB: refused or cut off, with a short answer at most.
    http_answer huge = http_exchange(status_port, "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(huge.status == 0 || huge.status >= 400) << huge.head;
    EXPECT_LT(huge.body.size(), 1024u);

    // A client that sends a byte a second, and a thousand that connect and wait: they take
    // the listener's connections, not the daemon's sessions.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &files);
    raw_peer slow;
    ASSERT_TRUE(slow.connect(status_port));
    std::vector<int> crowd;
    for (int i = 0; i < 1000; ++i) {
        if (int fd = begin_connect(status_port); fd >= 0) crowd.push_back(fd);
        if (i % 100 == 0) slow.send_bytes("G");
    }
    EXPECT_EQ(crowd.size(), 1000u);
    raw_peer session;
    ASSERT_TRUE(session.connect(a.port()));
    frame f;
    EXPECT_TRUE(session.read_frame(f, 30s)) << "no banner while the status listener is flooded";
    EXPECT_TRUE(f.command && f.type == M_NUL);
    session.close();
    const long rss_flooded = resident_kib(a.pid());
    for (int fd : crowd) ::close(fd);
    slow.close();
    EXPECT_TRUE(wait_until([&] { return http_get(status_port, "/metrics", token).status == 200; }, 60s));
    EXPECT_LT(rss_flooded - rss_before, 64 * 1024) << "KiB before " << rss_before << ", flooded " << rss_flooded;

    ASSERT_EQ(a.stop(SIGTERM).status, 0);
    const std::string log = a.log();
    // Counted, not logged one by one; the paths a stranger sent are not in the log.
    EXPECT_LE(a.log_count("status listener: refused"), 2) << log;
    EXPECT_TRUE(a.log_has("status listener: refused 9 request(s)") ||
                a.log_count("status listener: refused") == 2) << log;
    EXPECT_EQ(log.find("etc/passwd"), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos);
}

// The minute's line of refused requests is written when the minute is over, though no
// request follows to bring it out (and long before the daemon stops).
TEST_F(StatusListenerE2e, TheRefusalsLineComesWhenItsMinuteEndsWithoutAnotherRequest)
{
    ASSERT_TRUE(a.start_listening({"-s"}));
    EXPECT_EQ(http_get(status_port, "/nothing-here").status, 404);
    EXPECT_EQ(http_get(status_port, "/metrics", "", "POST").status, 405);
    EXPECT_EQ(http_get(status_port, "/metrics").status, 200);  // answered: not counted
    EXPECT_TRUE(a.wait_log("status listener: refused 2 request(s) in the last 60 s (method 1, path 1, token 0)", 240s))
        << a.log();
    EXPECT_TRUE(a.running());
    ASSERT_EQ(a.stop(SIGTERM).status, 0);
    EXPECT_EQ(a.log_count("status listener: refused"), 1) << a.log();
}

TEST_F(StatusListenerE2e, ANetworkAddressNeedsATokenThatIsNeverShown)
{
    const std::string port = std::to_string(status_port);
    for (const char* host : {"0.0.0.0:", "", "[::]:"}) {
        node open("2:5020/9@fidonet");
        open.add_extra(std::string("status-listen ") + host + port + "\n");
        open.write_config();
        test::run_result r = test::run_vornd({"-d", open.config_path()});
        EXPECT_EQ(r.status, 1) << host;
        EXPECT_TRUE(open.log_has("needs a 'status-token'")) << open.log() << r.err;
    }
    a.add_extra("status-token hushhush-token-4711\n");
    a.write_config();
    test::run_result dump = test::run_vornd({"-d", a.config_path()});
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_NE(dump.out.find("[hidden]"), std::string::npos) << dump.out;
    EXPECT_EQ(dump.out.find("hushhush"), std::string::npos);
    ASSERT_TRUE(a.start_listening());
    EXPECT_EQ(http_get(status_port, "/", "hushhush-token-4711").status, 200);
    ASSERT_EQ(a.stop(SIGTERM).status, 0);
    EXPECT_FALSE(a.log_has("hushhush")) << a.log();
}

}  // namespace
}  // namespace vornd::e2e
