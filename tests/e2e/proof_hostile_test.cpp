// SPDX-License-Identifier: GPL-2.0-or-later
// Hostile callers: a replayed CRAM-MD5 response, absurd file offers, garbage frames,
// a compressed stream that expands past its announced size, callers that go silent,
// message floods. Each costs its own session and never the daemon; no password
// reaches the log or the console at any level.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "support/vornp_client.h"

namespace vornd::e2e {
namespace {

const std::string caller_address = "2:5021/1@fidonet";
const std::string caller_password = "Qx7-zebra-Pw";

class Hostile : public testing::Test {
protected:
    node daemon{"2:5020/1@fidonet", "Sturdy"};

    void SetUp() override {
        daemon.add_extra("node " + caller_address + " 127.0.0.1:9 " + caller_password + "\n");
        ASSERT_TRUE(daemon.start_listening({"-s"}));
        fds_idle_ = open_descriptors(daemon.pid());
    }

    // After a hostile session: the daemon is alive, gives a whole session to a
    // well-behaved caller with one file, and comes back to its idle descriptors.
    void expect_unharmed(const std::string& what) {
        ASSERT_TRUE(daemon.running()) << what << "\n" << daemon.log();
        session_plan p;
        p.address = caller_address;
        p.password = caller_password;
        outgoing_file f;
        f.name = "good" + std::to_string(++good_) + ".txt";
        f.data = file_content(1, good_, 3000);
        p.files = {f};
        session_result r = run_session(daemon.port(), p);
        EXPECT_TRUE(r.finished && r.secure && r.confirmed == 1) << what << ": " << r.error << "\n"
                                                              << daemon.log();
        EXPECT_EQ(slurp(daemon.path("in/" + f.name)), f.data) << what;
        EXPECT_TRUE(wait_until([&] { return open_descriptors(daemon.pid()) <= fds_idle_; }, 20s))
            << what << ": descriptors " << open_descriptors(daemon.pid()) << " > " << fds_idle_;
        EXPECT_TRUE(daemon.outbound_files(".bsy").empty()) << what;
    }

    // A logged-in raw peer: secure (CRAM-MD5) as the listed caller by default.
    bool login(raw_peer& peer, const std::string& address = caller_address,
               const std::string& password = caller_password) {
        std::string word, error;
        if (!peer.connect(daemon.port()) || !read_opening(peer, word, error, 10s)) return false;
        std::string ok;
        return peer.send_message(M_NUL, "SYS hostile") && peer.send_message(M_ADR, address) &&
               peer.send_message(M_PWD, password_text(password, word)) &&
               peer.read_until(M_OK, ok, 10s);
    }

    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
        }
    }

    int fds_idle_ = 0;
    int good_ = 0;
};

TEST_F(Hostile, ReplayedCramMd5ResponseIsRefused)
{
    session_plan p;
    p.address = caller_address;
    p.password = caller_password;
    session_result first = run_session(daemon.port(), p);
    ASSERT_TRUE(first.finished && first.secure) << first.error;
    ASSERT_EQ(first.sent_password.rfind("CRAM-MD5-", 0), 0u);

    // A second session answers its own challenge with the response seen in the first.
    raw_peer peer;
    ASSERT_TRUE(peer.connect(daemon.port()));
    std::string word, error;
    ASSERT_TRUE(read_opening(peer, word, error, 10s)) << error;
    ASSERT_FALSE(word.empty());
    EXPECT_NE(password_text(caller_password, word), first.sent_password) << "challenges repeat";
    peer.send_message(M_NUL, "SYS replay");
    peer.send_message(M_ADR, caller_address);
    peer.send_message(M_PWD, first.sent_password);
    std::string text;
    EXPECT_TRUE(peer.read_until(M_ERR, text, 10s));
    EXPECT_EQ(text, "Bad password");
    EXPECT_TRUE(peer.closed_by_peer(10s));
    EXPECT_TRUE(daemon.wait_log("incorrect password")) << daemon.log();
    expect_unharmed("replay");
}

// Offers no sane mailer makes; each is followed by a few data bytes.
const std::vector<std::string> absurd_offers = {
    "huge 18446744073709551615 1700000000 0",
    "huge2 99999999999999999999999 1700000000 0",
    "negsize -5 1700000000 0",
    "pastend 100 1700000000 5000",
    "negoff 100 1700000000 -7",
    "bigoff 100 1700000000 18446744073709551615",
    "farfuture 100 99999999999 0",
    "negtime 100 -2147483649 0",
    "wordtime 100 yesterday 0",
    "x 1",
    "../../escape 10 1700000000 0",
    "/etc/passwd 10 1700000000 0",
    "a\\x00b 10 1700000000 0",
    std::string(300, 'n') + " 10 1700000000 0",
    "bothz 10 1700000000 0 GZ BZ2",
};

TEST_F(Hostile, AbsurdOffersCostOneSessionAtMost)
{
    for (const std::string& offer : absurd_offers) {
        raw_peer peer;
        ASSERT_TRUE(login(peer)) << offer;
        peer.send_message(M_FILE, offer);
        peer.send_bytes(data_frame("0123456789", 10));
        peer.send_message(M_EOB, "");
        peer.closed_by_peer(6s);
        peer.close();
        expect_unharmed(offer);
    }
    // Nothing was written outside the inbounds and the temporary inbound.
    EXPECT_FALSE(std::filesystem::exists(daemon.root() + "/../escape"));
    for (auto& [name, bytes] : files_under(daemon.path("in")))
        EXPECT_LE(bytes.size(), 3000u) << name;
}

TEST_F(Hostile, GarbageFramesCostOneSession)
{
    std::mt19937 rng(20261222);
    for (int round = 0; round < 12; ++round) {
        raw_peer peer;
        ASSERT_TRUE(login(peer));
        std::string junk;
        for (int k = 0; k < 200; ++k) {
            // Command frames of any type and data frames of any length, filled with noise.
            size_t len = rng() % 600;
            bool command = rng() % 2;
            std::string body(len, '\0');
            for (auto& c : body) c = static_cast<char>(rng());
            if (command && len == 0) body.assign(1, 'x');
            junk += static_cast<char>((command ? 0x80 : 0) | ((body.size() >> 8) & 0x7F));
            junk += static_cast<char>(body.size() & 0xFF);
            junk += body;
        }
        peer.send_bytes(junk);
        peer.closed_by_peer(6s);
        peer.close();
        ASSERT_TRUE(daemon.running()) << "round " << round << "\n" << daemon.log();
    }
    expect_unharmed("garbage");
}

std::string deflate_all(const std::string& plain)
{
    uLongf cap = compressBound(plain.size());
    std::string out(cap, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &cap,
              reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 9);
    out.resize(cap);
    return out;
}

TEST_F(Hostile, CompressedStreamNeverWritesPastTheAnnouncedSize)
{
    // 64 MiB of zeros, announced as 1000 bytes.
    const std::string stream = deflate_all(std::string(64u << 20, '\0'));
    // Measured above what the daemon holds before the stream, so that the figure tells of
    // the expansion and not of how large a build the daemon is.
    const long idle_kib = process_figures(daemon.pid()).peak_kib;
    raw_peer peer;
    ASSERT_TRUE(login(peer));
    peer.send_message(M_FILE, "bomb.bin 1000 1700000000 0 GZ");
    for (size_t at = 0; at < stream.size(); at += 4096)
        if (!peer.send_bytes(data_frame(stream.data() + at, std::min<size_t>(4096, stream.size() - at))))
            break;
    peer.closed_by_peer(10s);
    peer.close();
    // Nothing past the announced size reached the partial file.
    for (auto& [name, bytes] : files_under(daemon.path("tmp")))
        EXPECT_LE(bytes.size(), 1000u) << name;
    expect_unharmed("bomb");
    for (const char* dir : {"in", "in-insecure", "tmp"})
        for (auto& [name, bytes] : files_under(daemon.path(dir)))
            EXPECT_LE(bytes.size(), 3000u) << dir << "/" << name;
    EXPECT_FALSE(std::filesystem::exists(daemon.path("in/bomb.bin")));
    proc_figures pf = process_figures(daemon.pid());
    EXPECT_LT(pf.peak_kib - idle_kib, 32 * 1024) << "the expansion was buffered; idle " << idle_kib << " KiB";
}

TEST_F(Hostile, SilentCallersEachCostOneSession)
{
    // Silent from the start, after the login, and in the middle of a file.
    std::vector<raw_peer> quiet(12);
    for (size_t i = 0; i < quiet.size(); ++i) {
        if (i % 3 == 0) {
            ASSERT_TRUE(quiet[i].connect(daemon.port()));
            continue;
        }
        ASSERT_TRUE(login(quiet[i], "2:5022/" + std::to_string(i + 1) + "@fidonet", "-")) << i;
        if (i % 3 == 2) {
            quiet[i].send_message(M_FILE, "stalled" + std::to_string(i) + ".dat 100000 1700000000 0");
            quiet[i].send_bytes(data_frame("half", 4));
        }
    }
    // The daemon serves others while they wait; the time-out (5 s) ends them.
    std::vector<raw_peer> more(30);
    for (auto& p : more) ASSERT_TRUE(p.connect(daemon.port()));
    for (auto& p : more) EXPECT_TRUE(p.closed_by_peer(30s)) << daemon.log();
    for (auto& p : quiet) {
        if (p.fd() >= 0) {
            EXPECT_TRUE(p.closed_by_peer(30s));
        }
    }
    expect_unharmed("silence");
}

TEST_F(Hostile, MessageFloodCostsOneSession)
{
    raw_peer peer;
    ASSERT_TRUE(login(peer));
    // A reader that drains whatever the daemon answers, so that only the daemon's own
    // limits decide.
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        frame f;
        while (!stop && peer.read_frame(f, 200ms)) {}
    });
    std::string burst;
    for (int k = 0; k < 2000; ++k) {
        burst += message_frame(M_NUL, "MSG flood " + std::to_string(k));
        burst += message_frame(M_GET, "nosuch" + std::to_string(k) + " 10 1700000000 0");
        burst += message_frame(M_SKIP, "nosuch" + std::to_string(k) + " 10 1700000000");
        burst += message_frame(M_GOT, "nosuch" + std::to_string(k) + " 10 1700000000");
    }
    auto until = steady::now() + 5s;
    while (steady::now() < until && peer.send_bytes(burst)) {}
    stop = true;
    drain.join();
    peer.close();
    expect_unharmed("flood");
    EXPECT_LT(process_figures(daemon.pid()).peak_kib, 256 * 1024);
}

// A logged-in peer floods 4-byte M_PWD frames, each answered with a far longer M_NUL,
// and never reads: the daemon stops reading once its answers pile up, so its memory
// stays put, and the inactivity time-out ends the session.
TEST_F(Hostile, PeerThatNeverReadsCannotGrowTheDaemon)
{
    // Under AddressSanitizer freed memory is held back for a while, which would count
    // as growth here: the daemon of this test frees at once.
    ASSERT_EQ(daemon.stop(SIGTERM).status, 0);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string saved = asan ? asan : "";
    ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
    bool restarted = daemon.start_listening({"-s"});
    if (asan) ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else ::unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(restarted);

    raw_peer peer;
    ASSERT_TRUE(login(peer));
    const long before = process_figures(daemon.pid()).rss_kib;
    std::string burst;
    for (int k = 0; k < 4096; ++k) burst += message_frame(M_PWD, "abcd");
    long most = before;
    bool ended = false;
    size_t at = 0;
    const auto start = steady::now();
    // The daemon's time-out (5 s) ends the session once it stops reading; the limit
    // here only keeps a daemon that never does from hanging the suite.
    while (!ended && steady::now() - start < 300s) {
        ssize_t rc = ::send(peer.fd(), burst.data() + at, burst.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (rc > 0) {
            at = (at + static_cast<size_t>(rc)) % burst.size();
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{peer.fd(), POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            ended = true;
        }
        most = std::max(most, process_figures(daemon.pid()).rss_kib);
    }
    const double seconds = std::chrono::duration<double>(steady::now() - start).count();
    EXPECT_TRUE(ended) << "still connected after " << seconds << " s";
    EXPECT_TRUE(daemon.wait_log("timeout!", 60s)) << daemon.log();
    EXPECT_LT(most - before, 32 * 1024) << "KiB grown while the peer flooded";
    // The ignored password is logged once, then counted: the peer cannot fill the log.
    EXPECT_TRUE(daemon.wait_log("Double M_PWD from remote! Ignored. repeated ", 60s)) << daemon.log();
    EXPECT_EQ(daemon.log_count("Double M_PWD from remote! Ignored."), 2) << daemon.log();
    peer.close();
    expect_unharmed("never reads");
}

// A peer that names a protected address, or none, and offers a file without having
// logged in: refused with M_ERR, nothing reaches any inbound.
TEST_F(Hostile, FilesBeforeTheLoginAreRefused)
{
    struct prelude {
        const char* what;
        std::vector<std::pair<int, std::string>> messages;
    };
    const std::vector<prelude> cases = {
        {"protected address, no M_PWD", {{M_NUL, "SYS early"}, {M_ADR, caller_address}}},
        {"unlisted address, no M_PWD", {{M_ADR, "2:5023/1@fidonet"}}},
        {"no M_ADR at all", {{M_NUL, "SYS early"}}},
    };
    for (const prelude& c : cases) {
        raw_peer peer;
        std::string word, error;
        ASSERT_TRUE(peer.connect(daemon.port()) && read_opening(peer, word, error, 10s)) << c.what;
        for (const auto& [type, text] : c.messages) peer.send_message(type, text);
        peer.send_message(M_FILE, "early.txt 10 1700000000 0");
        peer.send_bytes(data_frame("0123456789", 10));
        std::string text;
        EXPECT_TRUE(peer.read_until(M_ERR, text, 10s)) << c.what;
        EXPECT_EQ(text, "Files before the login are refused") << c.what;
        EXPECT_TRUE(peer.closed_by_peer(10s)) << c.what;
        for (const char* dir : {"in", "in-insecure", "tmp"})
            EXPECT_TRUE(files_under(daemon.path(dir)).empty()) << c.what << ": " << dir;
    }
    EXPECT_EQ(daemon.log_count("file offered before the login"), 3) << daemon.log();
    expect_unharmed("files before the login");
}

// The same from the calling side: the daemon calls a node whose answer offers a file
// before its M_OK.
TEST(HostileAnswer, FilesBeforeTheOkAreRefused)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string peer_address = "2:5020/7@fidonet";
    node caller{"2:5020/1@fidonet", "Caller"};
    caller.add_extra("node " + peer_address + " 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) +
                     " secret\n");
    ASSERT_TRUE(caller.start({"-p", "-P", peer_address}));

    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 15000), 1) << caller.log();
    raw_peer answer;
    answer.adopt(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    ::close(listener);
    std::string word, error, pwd;
    ASSERT_TRUE(read_opening(answer, word, error, 10s)) << error;
    answer.send_message(M_NUL, "SYS answer");
    answer.send_message(M_ADR, peer_address);
    ASSERT_TRUE(answer.read_until(M_PWD, pwd, 10s));
    answer.send_message(M_FILE, "early.txt 10 1700000000 0");
    answer.send_bytes(data_frame("0123456789", 10));
    std::string text;
    EXPECT_TRUE(answer.read_until(M_ERR, text, 10s)) << caller.log();
    EXPECT_EQ(text, "Files before the login are refused");
    EXPECT_TRUE(answer.closed_by_peer(10s));
    caller.wait_exit(30s);
    EXPECT_TRUE(caller.log_has("file offered before the login")) << caller.log();
    for (const char* dir : {"in", "in-insecure", "tmp"})
        EXPECT_TRUE(files_under(caller.path(dir)).empty()) << dir;
}

// Zone and point directories in the outbound's parent (out.XXX), which addresses in
// other zones than the default one need.
std::vector<std::string> zone_directories(const node& n)
{
    std::vector<std::string> found;
    for (auto& e : std::filesystem::directory_iterator(n.root()))
        if (e.is_directory() && e.path().filename().string().rfind("out.", 0) == 0)
            found.push_back(e.path().string());
    return found;
}

// A stranger names 4,000 addresses in distinct zones: the session takes at most 128
// busy flags, and the directories made for them go with the flags.
TEST_F(Hostile, ThousandsOfAddressesLeaveNoDirectories)
{
    raw_peer peer;
    std::string word, error;
    ASSERT_TRUE(peer.connect(daemon.port()) && read_opening(peer, word, error, 10s));
    for (int frame = 0; frame < 4; ++frame) {
        std::string text;
        for (int k = 0; k < 1000; ++k)
            text.append(1, ' ').append(std::to_string(100 + frame * 1000 + k)).append(":1/1@fidonet");
        peer.send_message(M_ADR, text);
    }
    // The daemon waits for M_PWD; the stranger leaves once all four frames are read.
    EXPECT_TRUE(daemon.wait_log("remote presented more than 128 addresses, 872 dropped")) << daemon.log();
    wait_until([&] { return daemon.log_count("remote presented more than 128 addresses, 1000 dropped") >= 3; },
               30s);
    EXPECT_EQ(daemon.log_count("remote presented more than 128 addresses, 1000 dropped"), 3);
    EXPECT_EQ(daemon.log_count("] addr: "), 128);
    peer.close();
    EXPECT_TRUE(wait_until([&] { return zone_directories(daemon).empty(); }, 10s))
        << zone_directories(daemon).size() << " zone directories left";
    expect_unharmed("thousands of addresses");
    EXPECT_TRUE(zone_directories(daemon).empty());
}

// An M_ADR that leaves no address to accept is answered with M_BSY.
TEST_F(Hostile, NoAddressToAcceptIsAnsweredWithBusy)
{
    for (const char* text : {"", "   ", " \t "}) {
        raw_peer peer;
        std::string word, error, busy;
        ASSERT_TRUE(peer.connect(daemon.port()) && read_opening(peer, word, error, 10s));
        peer.send_message(M_ADR, text);
        EXPECT_TRUE(peer.read_until(M_BSY, busy, 10s)) << "`" << text << "'";
        EXPECT_EQ(busy, "No AKAs in common domains or all AKAs are busy");
        EXPECT_TRUE(peer.closed_by_peer(10s));
    }
    EXPECT_EQ(daemon.log_count("no AKAs in common domains or all AKAs are busy"), 3);
    EXPECT_FALSE(daemon.log_has("all akas was removed as shared"));
    expect_unharmed("empty M_ADR");
}

TEST_F(Hostile, ConnectionFloodLeavesTheDaemonListening)
{
    // The flood comes from another address than the caller that follows it.
    for (int round = 0; round < 3; ++round) {
        std::vector<raw_peer> burst(200);
        for (auto& p : burst) p.connect_from("127.0.0.2", daemon.port());
    }
    // The flood's sessions end as the daemon notices the closes, which on a busy machine
    // takes a while; until then a new caller may find every server taken.
    EXPECT_TRUE(wait_until([&] { return open_descriptors(daemon.pid()) <= fds_idle_; }, 120s))
        << "descriptors " << open_descriptors(daemon.pid()) << " > " << fds_idle_;
    expect_unharmed("connection flood");
}

}  // namespace
}  // namespace vornd::e2e
