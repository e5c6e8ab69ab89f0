// SPDX-License-Identifier: GPL-2.0-or-later
// Sessions over TLS between real daemons, with certificates made by the openssl
// command: files both ways in a CRAM-MD5 session that lists no CRYPT, an independent
// TLS client reading the banner, a resumed transfer after the receiver was killed, the
// certificate checks of a call (name, expiry, trust, pins), plain and TLS callers on
// the wrong port, and the key file that others may read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "support/daemon_files.h"
#include "net/tls.h"
#include "net/transport.h"
#include "support/run_vornd.h"
#include "support/tls_certs.h"

namespace vornd::e2e {
namespace {

using test::test_certificates;
using test::tls_identity;

// Each test gets its own pair of nodes and its own TLS port, and the tests share one set of
// certificates. Usually b is brought up by start_answerer() and then called by a through call().
// Tests that need a bare client use tls_caller() or a raw_peer instead.
class Tls : public testing::Test {
protected:
    // TlsCheck derives from this class and is a suite of its own, so this pair runs once for each
    // suite on the same static pointer. The suites run one after another, and deleting and nulling
    // the pointer leaves it ready for the next.
    static void SetUpTestSuite() { certs = new test_certificates(); }
    static void TearDownTestSuite() { delete certs; certs = nullptr; }
    static test_certificates* certs;

    node a{"2:5020/1@fidonet", "Caller"};
    node b{"2:5020/2@fidonet", "Answerer"};
    int tls_port = free_port();

    // A fatal failure in SetUp keeps the test body from running, so certificates that could not be
    // made are reported here with their error and not as a puzzling TLS failure later.
    void SetUp() override { ASSERT_TRUE(certs->ok()) << certs->error(); }

    std::string tls_entry(const std::string& host = "127.0.0.1") const {
        return host + ":" + std::to_string(tls_port);
    }
    std::string answerer_settings(const tls_identity& id) const {
        return "tls-iport 127.0.0.1:" + std::to_string(tls_port) + "\ntls-certificate " +
               id.certificate + "\ntls-key " + id.key + "\n";
    }
    // b answers TLS sessions with `id`; it knows a with the password "secret".
    bool start_answerer(const tls_identity& id, const std::string& more = "") {
        b.set_extra(answerer_settings(id) + more);
        b.know(a, "secret");
        // The TLS port is a second socket, so a successful start is followed by a wait for it. The
        // pid makes sure that the listener is b's and not another process's on that port.
        return b.start_listening({"-s"}) &&
               wait_until([&] { return port_listening(tls_port, b.pid()); }, 10s);
    }
    // A TLS connection of this process to b's TLS port over `tcp`, checked against
    // the test authority; null (with the reason reported) when it fails.
    std::unique_ptr<tls_connection> tls_caller(raw_peer& tcp) {
        std::shared_ptr<const tls_contexts> contexts;
        outcome made = make_tls_contexts("", "", certs->ca(), contexts);
        std::unique_ptr<tls_connection> conn;
        if (made && tcp.connect(tls_port))
            made = tls_connect(*contexts, tcp.fd(), tls_peer_check{"127.0.0.1", {}}, 10, conn);
        // A fatal assertion cannot stand in a function that returns a value, so this one only
        // reports, and each caller asserts the pointer itself.
        EXPECT_TRUE(conn) << made.text();
        // The connection works on tcp's descriptor, so the raw_peer must outlive it. Callers
        // declare tcp first, which makes it the later of the two to be destroyed.
        return conn;
    }
    // a calls b once over TLS with the node options given, to `host`.
    void call(const std::string& options, const std::string& host = "127.0.0.1") {
        // The password must be the one start_answerer() gave b for a. The options carry the TLS
        // mode, so a call without -tls or -tls-pin in them would not ask for TLS here.
        a.set_extra("try 5\ntls-ca-file " + certs->ca() + "\nnode " + b.address() + " " + tls_entry(host) +
                    " secret " + options + "\n");
        // A failure here leaves only this helper and not the test that called it; the test goes on
        // to its own checks.
        ASSERT_TRUE(a.start({"-p", "-P", b.address()}));
    }
};

test_certificates* Tls::certs = nullptr;

// The option lines a daemon sent, from its log.
std::vector<std::string> sent_option_lines(const std::string& log)
{
    std::vector<std::string> lines;
    std::istringstream in(log);
    std::string line;
    // Only lines about sending match, so an option the other side offered is not taken for one of
    // this daemon's.
    while (std::getline(in, line))
        if (line.find("send message NUL OPT") != std::string::npos) lines.push_back(line);
    return lines;
}

TEST_F(Tls, FilesGoBothWaysInACramMd5SessionWithoutCrypt)
{
    // Different seeds and sizes make sure that a file mixed up with the other one fails its
    // checksum.
    std::string to_b = random_bytes(200000, 1), to_a = random_bytes(150000, 2);
    spit(a.path("files/to-b.bin"), to_b);
    spit(b.path("files/to-a.bin"), to_a);
    spit(a.path(outbound_file(2, "flo")), std::string(1, '^').append(a.path("files/to-b.bin")).append(1, '\n'));
    spit(b.path(outbound_file(1, "flo")), std::string(1, '^').append(b.path("files/to-a.bin")).append(1, '\n'));

    ASSERT_TRUE(start_answerer(certs->localhost()));
    call("-tls", "localhost");
    EXPECT_EQ(a.wait_exit(30s).status, 0) << a.log() << a.err_output();
    // The caller's exit does not prove that b, a separate process, has written its last lines, so
    // the log is waited for before b is stopped.
    ASSERT_TRUE(b.wait_log(done_from(a))) << b.log();
    EXPECT_EQ(b.stop().status, 0);
    // Both listening sockets are named, the TLS one as such.
    EXPECT_TRUE(b.log_has("listening on 127.0.0.1:" + std::to_string(b.port()) + "\n")) << b.log();
    EXPECT_TRUE(b.log_has("listening on 127.0.0.1:" + std::to_string(tls_port) + " (TLS)\n")) << b.log();

    EXPECT_EQ(checksum_of_file(b.path("in/to-b.bin")), checksum(to_b)) << b.log();
    EXPECT_EQ(checksum_of_file(a.path("in/to-a.bin")), checksum(to_a)) << a.log();
    // Both flow files name their file with a leading '^', and each source must be gone from its
    // sender once it has been delivered.
    EXPECT_FALSE(file_exists(a.path("files/to-b.bin")));
    EXPECT_FALSE(file_exists(b.path("files/to-a.bin")));

    for (node* n : {&a, &b}) {
        std::string log = n->log();
        EXPECT_NE(log.find("TLS session with "), std::string::npos) << log;
        EXPECT_NE(log.find("pwd protected session (MD5)"), std::string::npos) << log;
        EXPECT_EQ(log.find("session in CRYPT mode"), std::string::npos) << log;
        std::vector<std::string> options = sent_option_lines(log);
        // Without this check an empty list would let the loop below pass without having looked at
        // a single line.
        EXPECT_FALSE(options.empty()) << log;
        for (const std::string& line : options)
            EXPECT_EQ(line.find("CRYPT"), std::string::npos) << line;
    }
    // The caller logs the host name it was given, while the answerer logs the address it sees, so
    // the two lines differ for one and the same session.
    EXPECT_TRUE(a.log_has("TLS session with localhost (TLSv1.3, ")) << a.log();
    EXPECT_TRUE(b.log_has("TLS session with 127.0.0.1 (TLSv1.3, ")) << b.log();
}

TEST_F(Tls, AnIndependentClientReceivesTheBannerFrames)
{
    ASSERT_TRUE(start_answerer(certs->localhost()));
    std::string out = a.path("s_client.out");
    // With -quiet, s_client prints no session details, which leaves only the daemon's bytes in the
    // output, and it does not quit when its input ends. The timeout is what ends it.
    std::string command = "timeout 3 openssl s_client -quiet -verify_return_error -CAfile " +
                          certs->ca() + " -servername localhost -connect " + tls_entry() +
                          " </dev/null >" + out + " 2>" + a.path("s_client.err");
    // The exit status is not looked at, because timeout reports 124 when it has to stop the
    // client, which is the expected end here.
    std::system(command.c_str());
    std::string bytes = slurp(out);

    std::vector<std::string> texts;
    size_t at = 0;
    // Each frame has a two-byte header, high byte first: the top bit marks a command and the other
    // 15 bits give a length that includes the type byte. "SYS Answerer" has 12 characters, so its
    // header is 0x80 0x0D, len is 13, the text is len - 1 = 12 bytes from at + 3, and at moves on
    // by 15.
    while (at + 2 <= bytes.size()) {
        unsigned hdr = (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
        size_t len = hdr & 0x7FFF;
        // A data frame, an empty frame or one cut short by the timeout ends the walk; the texts
        // gathered before it are kept.
        if (!(hdr & 0x8000) || len == 0 || at + 2 + len > bytes.size()) break;
        if (bytes[at + 2] == M_NUL) texts.push_back(bytes.substr(at + 3, len - 1));
        at += 2 + len;
    }
    // Fatal, because the checks below index up to texts[6].
    ASSERT_GE(texts.size(), 7u) << slurp(a.path("s_client.err")) << b.log();
    EXPECT_EQ(texts[0].rfind("OPT CRAM-MD5-", 0), 0u) << texts[0];
    EXPECT_EQ(texts[1], "SYS Answerer");
    EXPECT_NE(texts[6].find("vornp/1.1"), std::string::npos) << texts[6];
}

TEST_F(Tls, AResumedTransferCompletesTheFileAfterTheReceiverWasKilled)
{
    constexpr size_t big_size = 24u << 20;
    std::string big = random_bytes(big_size, 7);
    std::string big_path = a.path("files/big.bin");
    spit(big_path, big);
    set_mtime(big_path, 1700000000);
    spit(a.path(outbound_file(2, "flo")), "^" + big_path + "\n");

    ASSERT_TRUE(start_answerer(certs->localhost()));
    // The rate limit keeps the 24 MiB file under way long enough for b to be killed in the middle.
    // The second call has no limit.
    call("-tls -bw 4M");
    ASSERT_TRUE(wait_until([&] { return partial_bytes(b.path("tmp")) > (3u << 20); }, 20s))
        << a.log() << b.log();
    // SIGKILL gives b no chance to tidy up or to save anything more, so what the next run finds is
    // what was on disk at this moment.
    b.stop(SIGKILL);
    // Measured after the kill, when the partial file can no longer grow. The restarted b must log
    // exactly this number, so a figure taken before the kill could be too small.
    uint64_t kept = partial_bytes(b.path("tmp"));
    ASSERT_TRUE(a.wait_log("done (to " + b.address() + ", failed", 15s)) << a.log();
    a.stop();
    // The killed b could not take back its own flags, and a flag left behind could hold up the
    // second session.
    remove_stale_flags(b);
    // With nothing kept, or with the whole file kept, the second call would not test a resume.
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, big_size);

    // Started directly and not through start_answerer(), since b's settings are unchanged and only
    // the process is new.
    ASSERT_TRUE(b.start_listening({"-s"}));
    ASSERT_TRUE(wait_until([&] { return port_listening(tls_port, b.pid()); }, 10s));
    call("-tls");
    EXPECT_EQ(a.wait_exit(60s).status, 0) << a.log() << a.err_output();
    ASSERT_TRUE(b.wait_log("have " + std::to_string(kept) + " byte(s) of big.bin")) << b.log();
    ASSERT_TRUE(b.wait_log(done_from(a))) << b.log();
    EXPECT_EQ(b.stop().status, 0);
    EXPECT_EQ(checksum_of_file(b.path("in/big.bin")), checksum(big));
    EXPECT_FALSE(file_exists(big_path));
}

// ---- the checks of a call

struct check_case {
    const char* name;
    // A pointer to the getter and not the identity itself: the table of cases is built before
    // SetUpTestSuite has made the certificates, when certs is still null.
    const tls_identity& (test_certificates::*served)() const;
    const char* host;
    bool pin_of_self_signed;  // -tls-pin with the self-signed key's pin
    // The text is matched right after "failed: " in the caller's log, so it has to start where the
    // reason starts.
    const char* failure;      // what the log must say; null: the call succeeds
};

class TlsCheck : public Tls, public testing::WithParamInterface<check_case> {};

TEST_P(TlsCheck, TheCallerChecksTheCertificate)
{
    const check_case& c = GetParam();
    ASSERT_TRUE(start_answerer((certs->*c.served)()));
    // The pin is the self-signed key's whichever certificate b serves. It therefore matches when b
    // serves self_signed() and must fail when b serves localhost().
    std::string options = c.pin_of_self_signed ? "-tls-pin " + certs->self_signed().pin : "-tls";
    call(options, c.host);
    // The caller exits with 0 even when the check fails, so the outcome has to be read from the
    // log and the .try file.
    EXPECT_EQ(a.wait_exit(30s).status, 0) << a.log() << a.err_output();
    if (!c.failure) {
        EXPECT_TRUE(a.log_has(done_to(b))) << a.log();
        EXPECT_EQ(b.stop().status, 0);
        return;
    }
    EXPECT_TRUE(a.log_has("TLS call to " + b.address() + " failed: " + c.failure)) << a.log();
    EXPECT_FALSE(a.log_has("outgoing session with")) << "no session runs after a failed check";
    std::vector<std::string> tries = a.outbound_files(".try");
    ASSERT_EQ(tries.size(), 1u) << "the failed check is a failed try";
    EXPECT_NE(slurp(tries[0]).find("TLS: certificate check failed"), std::string::npos) << slurp(tries[0]);
    ASSERT_TRUE(b.wait_log("TLS handshake with 127.0.0.1 failed")) << b.log();
    EXPECT_TRUE(b.running()) << "a refused caller costs the answerer nothing";
    EXPECT_EQ(b.stop().status, 0);
}

// The cases come in contrasts where little changes. The localhost certificate passes by name under
// -tls but is refused with a foreign pin, so a trusted authority does not make up for a wrong pin.
// The self-signed one passes with its pin and fails without it. The last argument turns each
// case's name into the test's name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsCheck,
    testing::Values(
        check_case{"TrustedByName", &test_certificates::localhost, "localhost", false, nullptr},
        check_case{"TrustedByAddress", &test_certificates::localhost, "127.0.0.1", false, nullptr},
        check_case{"PinnedSelfSigned", &test_certificates::self_signed, "127.0.0.1", true, nullptr},
        check_case{"WrongName", &test_certificates::other_name, "localhost", false,
                   "certificate check failed: hostname mismatch"},
        check_case{"WrongAddress", &test_certificates::other_name, "127.0.0.1", false,
                   "certificate check failed: IP address mismatch"},
        check_case{"Expired", &test_certificates::expired, "localhost", false,
                   "certificate check failed: certificate has expired"},
        check_case{"UntrustedWithoutPin", &test_certificates::self_signed, "localhost", false,
                   "certificate check failed: self-signed certificate"},
        check_case{"PinDoesNotMatch", &test_certificates::localhost, "localhost", true,
                   "certificate check failed: the public key matches no pin of the node"}),
    [](const testing::TestParamInfo<check_case>& p) { return std::string(p.param.name); });

// ---- the wrong port

TEST_F(Tls, APlainCallerOnTheTlsPortFailsThatSessionOnly)
{
    ASSERT_TRUE(start_answerer(certs->localhost()));
    raw_peer plain;
    ASSERT_TRUE(plain.connect(tls_port));
    // This frame opens with 0x80 0x11 (16 characters and the type byte), whereas a TLS handshake
    // record opens with 0x16, so b cannot take it for a client's hello.
    plain.send_message(M_NUL, "SYS plain caller");
    plain.send_message(M_ADR, a.address());
    EXPECT_TRUE(plain.closed_by_peer(10s));
    ASSERT_TRUE(b.wait_log("TLS handshake with 127.0.0.1 failed: ")) << b.log();

    // The daemon goes on: a TLS call and a plain session both work afterwards.
    call("-tls");
    EXPECT_EQ(a.wait_exit(30s).status, 0);
    EXPECT_TRUE(a.log_has(done_to(b))) << a.log();
    raw_peer later;
    ASSERT_TRUE(later.connect(b.port()));
    EXPECT_TRUE(later.login("2:5020/9@fidonet"));
    EXPECT_EQ(b.stop().status, 0);
}

TEST_F(Tls, ATlsCallerOnThePlainPortFailsThatCallOnly)
{
    ASSERT_TRUE(start_answerer(certs->localhost()));
    // The entry is b's plain port, unlike the one call() writes, while -tls still demands a
    // handshake there.
    a.set_extra("try 5\ntls-ca-file " + certs->ca() + "\nnode " + b.address() + " " + b.host_entry() +
                " secret -tls\n");
    ASSERT_TRUE(a.start({"-p", "-P", b.address()}));
    EXPECT_EQ(a.wait_exit(30s).status, 0) << a.log() << a.err_output();
    EXPECT_TRUE(a.log_has("TLS call to " + b.address() + " failed: ")) << a.log();
    ASSERT_EQ(a.outbound_files(".try").size(), 1u);
    // The question mark stands where the caller's address would be: the session failed before b
    // had learned one.
    ASSERT_TRUE(b.wait_log("done (?, failed")) << b.log();
    EXPECT_TRUE(b.running());

    raw_peer later;
    ASSERT_TRUE(later.connect(b.port()));
    EXPECT_TRUE(later.login("2:5020/9@fidonet"));
    EXPECT_EQ(b.stop().status, 0);
}

TEST_F(Tls, ShutdownEndsTlsSessionsAndHandshakesAtOnce)
{
    // With a timeout of 60 seconds, neither connection can end by timing out within the 3 seconds
    // allowed below, so a quick exit must come from the shutdown itself.
    ASSERT_TRUE(start_answerer(certs->localhost(), "timeout 60\n"));
    raw_peer silent;  // connected, never says hello: the handshake waits
    ASSERT_TRUE(silent.connect(tls_port));

    raw_peer tcp;
    std::unique_ptr<tls_connection> session = tls_caller(tcp);
    ASSERT_TRUE(session);
    ASSERT_TRUE(b.wait_log("TLS session with 127.0.0.1")) << b.log();
    // Both connections must have been accepted before the signal is sent, or the stop would not be
    // tried against the waiting handshake.
    ASSERT_EQ(b.log_count("incoming from"), 2);

    // The 15 seconds only keep a hung daemon from blocking the test; the limit that counts is the
    // one on r.seconds.
    exit_result r = b.stop(SIGTERM, 15s);
    EXPECT_EQ(r.status, 0) << b.log();
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(r.seconds, 3.0) << "the exit routine wakes a TLS session and a handshake like plain ones";
    // The connection is freed first, while tcp still holds its descriptor, and the thread's TLS
    // state is released after its last use.
    session.reset();
    tls_release_thread();
}

// A caller that speaks raw frames over a transport: sends its opening with CRYPT
// asked for and a plain password, and gives the option line of the answer.
std::string answer_options(transport t, const std::string& address)
{
    // The three frames go out together, without waiting for the answerer's banner. The result is
    // an option line, an empty string if none came before M_OK, or a short failure word, so a
    // caller that looks for the absence of CRYPT must first check for "OPT ".
    std::string out = message_frame(M_NUL, "OPT CRYPT") + message_frame(M_ADR, address) +
                      message_frame(M_PWD, "secret");
    for (size_t sent = 0; sent < out.size();) {
        bool readable = false, writable = false;
        if (transport_wait(t, false, true, 5000, readable, writable) <= 0) return "no room";
        ssize_t n = transport_send(t, out.data() + sent, out.size() - sent);
        // A send may take only part of the data, so the next round goes on from sent. EAGAIN means
        // no room yet and leads back to the wait.
        if (n > 0) sent += static_cast<size_t>(n);
        else if (errno != EAGAIN) return "send failed";
    }
    std::string in, options;
    for (;;) {
        while (in.size() >= 2) {
            // The top bit is masked off to leave the length: 0x80 0x0A gives 10, a type byte and 9
            // characters such as "OPT CRYPT", and 12 bytes are erased in all.
            size_t len = ((static_cast<unsigned char>(in[0]) & 0x7F) << 8) | static_cast<unsigned char>(in[1]);
            // An incomplete frame stays in the buffer until a later read brings the rest.
            if (in.size() < 2 + len) break;
            std::string body = in.substr(3, len - 1);
            int type = static_cast<unsigned char>(in[2]);
            in.erase(0, 2 + len);
            // An option line with a CRAM challenge is passed over. Of the others the last one
            // before M_OK counts.
            if (type == M_NUL && body.rfind("OPT ", 0) == 0 && body.find("CRAM") == std::string::npos)
                options = body;
            if (type == M_OK) return options;
        }
        bool readable = false, writable = false;
        // The 5 seconds apply to each wait and not to the whole exchange.
        if (transport_wait(t, true, false, 5000, readable, writable) <= 0) return "no answer";
        char buf[4096];
        ssize_t n = transport_recv(t, buf, sizeof buf);
        if (n == 0) return "closed";
        // A negative result goes back to the wait: over TLS a readable socket may hold only part
        // of a record or no data for the application.
        if (n > 0) in.append(buf, static_cast<size_t>(n));
    }
}

TEST_F(Tls, CryptAskedForInsideTlsIsNotGranted)
{
    // With -nomd and a password, a plain session would run CRYPT when asked.
    b.set_extra(answerer_settings(certs->localhost()) + "node " + a.address() + " - secret -nomd\n");
    ASSERT_TRUE(b.start_listening({"-s"}) && wait_until([&] { return port_listening(tls_port, b.pid()); }, 10s));

    raw_peer plain;
    ASSERT_TRUE(plain.connect(b.port()));
    ::fcntl(plain.fd(), F_SETFL, ::fcntl(plain.fd(), F_GETFL) | O_NONBLOCK);
    // The control half of the test: the same opening frames do get CRYPT on the plain port, so its
    // absence inside TLS cannot be blamed on the request.
    EXPECT_NE(answer_options(plain_transport(plain.fd()), a.address()).find(" CRYPT"), std::string::npos)
        << b.log();
    plain.close();  // the session ends and gives the address's busy flag back
    ASSERT_TRUE(b.wait_log("session closed, quitting...")) << b.log();

    raw_peer tcp;
    std::unique_ptr<tls_connection> tls = tls_caller(tcp);
    ASSERT_TRUE(tls);
    std::string options = answer_options(transport{tcp.fd(), tls.get()}, a.address());
    // This comes first because "closed" or "no answer" would also contain no CRYPT and would pass
    // the next check.
    EXPECT_EQ(options.rfind("OPT ", 0), 0u) << options << b.log();
    EXPECT_EQ(options.find("CRYPT"), std::string::npos) << options;
    ASSERT_TRUE(b.wait_log("Remote requests CRYPT mode")) << b.log();
    EXPECT_EQ(b.log_count("session in CRYPT mode"), 1) << "only the plain session";
    tls.reset();
    tls_release_thread();
    EXPECT_EQ(b.stop().status, 0);
}

// ---- the configuration

TEST_F(Tls, AKeyFileOthersMayReadIsRefusedAtLoad)
{
    std::string key = a.path("open.key");
    // A copy is opened up, not the original, because the other tests of the suite use the same key
    // file.
    spit(key, slurp(certs->localhost().key));
    ::chmod(key.c_str(), 0644);
    b.set_extra("tls-iport " + std::to_string(tls_port) + "\ntls-certificate " +
                certs->localhost().certificate + "\ntls-key " + key + "\n");
    b.write_config();
    test::run_result r = test::run_vornd({"-d", b.config_path()});
    EXPECT_NE(r.status, 0);
    // The three outputs are searched as one text, so the test does not depend on where the daemon
    // reports the refusal.
    EXPECT_NE((r.out + r.err + b.log()).find(key + ": the key file may be read by others than the daemon's user"),
              std::string::npos)
        << r.out << r.err;

    ::chmod(key.c_str(), 0600);
    // Only the file's mode has changed since the refused run, so this success shows that the mode
    // was the cause.
    r = test::run_vornd({"-d", b.config_path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("tls-iport                \"" + std::to_string(tls_port) + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tls-key                  \"" + key + "\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("PRIVATE KEY"), std::string::npos) << "the key itself is never shown";
}

TEST_F(Tls, TheDumpShowsTheNodeOptions)
{
    b.set_extra("node 2:5020/7 host.example - -tls\nnode 2:5020/8 host.example - -tls-pin " +
                certs->self_signed().pin + "\n");
    b.write_config();
    test::run_result r = test::run_vornd({"-d", b.config_path()});
    ASSERT_EQ(r.status, 0) << r.err << b.log();
    // No TLS port is set in this configuration, so the dump must show a default for outgoing calls
    // and nothing for the listener.
    EXPECT_NE(r.out.find("tls-oport                \"24555\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("tls-iport                <not defined>"), std::string::npos) << r.out;
    // The newline matters: " -tls" alone would also match the start of the other node's "
    // -tls-pin".
    EXPECT_NE(r.out.find(" -tls\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" -tls-pin " + certs->self_signed().pin), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vornd::e2e
