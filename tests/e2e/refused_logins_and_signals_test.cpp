// SPDX-License-Identifier: GPL-2.0-or-later
// Logins that must fail between two real daemons, and signals while a transfer runs:
// CRAM-MD5 demanded of a side that does not speak it, a caller whose address is held
// by another's busy flag, a called node that presents other addresses, and SIGINT or
// SIGTERM in the middle of a file on either side.
#include <gtest/gtest.h>

#include <random>

#include "support/daemon_fixture.h"
#include "support/random_bytes.h"
#include "support/two_nodes.h"
#include "support/vornp_client.h"

namespace vornd::e2e {
namespace {

// The outbound name of a 2:5020/N address in its node's default zone.
std::string outbound_file(int node_number, const char* extension)
{
    char name[40];
    std::snprintf(name, sizeof name, "out/139c%04x.%s", node_number, extension);
    return name;
}

// No busy or call flag left in the node's outbound, nothing on its error output.
void expect_clean(const node& n)
{
    EXPECT_TRUE(n.outbound_files(".bsy").empty()) << n.root();
    EXPECT_TRUE(n.outbound_files(".csy").empty()) << n.root();
    EXPECT_EQ(n.err_output(), "") << "nothing on the error output, no sanitizer report";
}

class RefusedLogins : public two_nodes_test {
protected:

    void SetUp() override { a.add_extra("try 5\nhold 0\n"); }

    // b answers as a daemon (with `b_args`), a polls `called` once (with `a_args`);
    // a's exit.
    exit_result poll(const std::string& called, const std::vector<std::string>& a_args = {},
                     const std::vector<std::string>& b_args = {})
    {
        std::vector<std::string> bargs{"-s"};
        bargs.insert(bargs.end(), b_args.begin(), b_args.end());
        if (!b.start_listening(bargs)) return {};
        std::vector<std::string> aargs(a_args);
        aargs.insert(aargs.end(), {"-p", "-P", called});
        if (!a.start(aargs)) return {};
        return a.wait_exit(30s);
    }

    std::string try_record(int node_number) const { return slurp(a.path(outbound_file(node_number, "try"))); }
};

// ---- CRAM-MD5 demanded where it is switched off

struct md_case {
    const char* name;
    const char* a_options;       // a's node line for b
    const char* b_options;       // b's node line for a
    bool a_no_md;                // a started with -m
    bool b_no_md;                // b started with -m
    const char* a_line;          // expected in a's log
    const char* b_line;          // expected in b's log
    bool secure;                 // the login succeeds
    const char* try_text;        // a's try record for b, when the call fails
};

const md_case md_cases[] = {
    // The caller demands CRAM-MD5 of an answerer that sends no challenge.
    {"CallerMdAnswererDashM", "-md", "", false, true, "CRAM-MD5 is not supported by remote",
     "recv: connection closed by foreign host", false, "CRAM-MD5 is not supported by remote"},
    // The answerer demands it of a caller that ignores its challenge.
    {"AnswererMdCallerDashM", "", "-md", true, false, "rerror: You must support MD5",
     "Caller does not support MD5", false, "You must support MD5"},
    // A process started with -m never demands it, whatever its node line says.
    {"CallerMdIgnoredUnderDashM", "-md", "", true, false, "pwd protected session (plain text)",
     "pwd protected session (plain text)", true, nullptr},
    {"AnswererMdIgnoredUnderDashM", "", "-md", false, true, "pwd protected session (plain text)",
     "pwd protected session (plain text)", true, nullptr},
};

class MdAgainstDashM : public RefusedLogins, public testing::WithParamInterface<md_case> {};

TEST_P(MdAgainstDashM, GoesAsTheVerdictSays)
{
    const md_case& c = GetParam();
    a.know(b, "secret", c.a_options);
    b.know(a, "secret", c.b_options);
    std::vector<std::string> a_args, b_args;
    if (c.a_no_md) a_args.push_back("-m");
    if (c.b_no_md) b_args.push_back("-m");
    exit_result r = poll(b.address(), a_args, b_args);
    EXPECT_EQ(r.status, 0) << a.log();
    EXPECT_TRUE(a.log_has(c.a_line)) << a.log();
    const std::string a_end = "done (to " + b.address() + (c.secure ? ", OK" : ", failed");
    EXPECT_TRUE(a.log_has(a_end)) << a.log();
    const std::string b_end = "done (from " + a.address() + (c.secure ? ", OK" : ", failed");
    ASSERT_TRUE(b.wait_log(b_end)) << b.log();
    EXPECT_TRUE(b.log_has(c.b_line)) << b.log();
    if (c.secure) {
        EXPECT_FALSE(a.log_has("pwd protected session (MD5)"));
        EXPECT_FALSE(a.log_has("session in CRYPT mode")) << "-m switches CRYPT off";
        EXPECT_FALSE(b.log_has("session in CRYPT mode"));
    } else {
        EXPECT_FALSE(a.log_has("pwd protected session"));
        EXPECT_FALSE(b.log_has("pwd protected session")) << b.log();
        EXPECT_NE(try_record(2).find(c.try_text), std::string::npos) << try_record(2);
    }
    // The caller reads a challenge only when neither side runs with -m.
    EXPECT_EQ(a.log_has("Remote requests MD mode"), !c.a_no_md && !c.b_no_md) << a.log();
    EXPECT_FALSE(a.log_has("secret"));
    EXPECT_FALSE(b.log_has("secret"));
    expect_clean(a);
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
    expect_clean(b);
}

INSTANTIATE_TEST_SUITE_P(Cases, MdAgainstDashM, testing::ValuesIn(md_cases),
                         [](const testing::TestParamInfo<md_case>& info) { return std::string(info.param.name); });

// ---- an address already held by another's busy flag

TEST_F(RefusedLogins, ProtectedCallerHeldBusyIsRefusedWithBsy)
{
    a.know(b, "secret");
    b.know(a, "secret");
    // b's flag for 2:5020/1, held by a live process that is not b.
    const std::string flag = b.path(outbound_file(1, "bsy"));
    spit(flag, std::to_string(::getpid()) + "\n");
    exit_result r = poll(b.address());
    EXPECT_EQ(r.status, 0) << a.log();
    // The session ends before the busy address joins the list, so it has no name.
    ASSERT_TRUE(b.wait_log("done (?, failed, S/R: 0/0 (0/0 bytes))")) << b.log();
    EXPECT_TRUE(b.log_has("addr: " + a.address() + " (n/a or busy)")) << b.log();
    EXPECT_TRUE(b.log_has("Secure AKA " + a.address() + " busy, drop the session")) << b.log();
    EXPECT_TRUE(a.log_has("got M_BSY: Secure AKA " + a.address() + " busy")) << a.log();
    EXPECT_TRUE(a.log_has("done (to " + b.address() + ", failed")) << a.log();
    EXPECT_FALSE(a.log_has("pwd protected session"));
    EXPECT_NE(try_record(2).find("Secure AKA " + a.address() + " busy"), std::string::npos) << try_record(2);
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
    EXPECT_EQ(slurp(flag), std::to_string(::getpid()) + "\n") << "another's flag stays as it was";
    expect_clean(a);
}

TEST_F(RefusedLogins, UnprotectedCallerHeldBusyHasNoAkaLeft)
{
    a.know(b);
    b.know(a);
    const std::string flag = b.path(outbound_file(1, "bsy"));
    spit(flag, std::to_string(::getpid()) + "\n");
    exit_result r = poll(b.address());
    EXPECT_EQ(r.status, 0) << a.log();
    ASSERT_TRUE(b.wait_log("done (from " + a.address() + ", failed")) << b.log();
    EXPECT_TRUE(b.log_has("addr: " + a.address() + " (n/a or busy)")) << b.log();
    EXPECT_FALSE(b.log_has("Secure AKA"));
    EXPECT_TRUE(b.log_has("no AKAs in common domains or all AKAs are busy")) << b.log();
    EXPECT_TRUE(a.log_has("got M_BSY: No AKAs in common domains or all AKAs are busy")) << a.log();
    EXPECT_TRUE(a.log_has("done (to " + b.address() + ", failed")) << a.log();
    EXPECT_NE(try_record(2).find("No AKAs in common domains or all AKAs are busy"), std::string::npos)
        << try_record(2);
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
    EXPECT_EQ(slurp(flag), std::to_string(::getpid()) + "\n");
    expect_clean(a);
}

// ---- a called node that answers with other addresses

TEST(CalledAka, NodeWithoutTheCalledAddressFailsTheCall)
{
    node a{"2:5020/1@fidonet", "Node A"};
    node b{"2:5020/3@fidonet", "Node B"};
    // a believes 2:5020/2 is reached at b's port; b answers for 2:5020/3 only.
    a.add_extra("try 5\nhold 0\nnode 2:5020/2@fidonet " + b.host_entry() + " secret\n");
    b.know(a, "secret");
    ASSERT_TRUE(b.start_listening({"-s"}));
    ASSERT_TRUE(a.start({"-p", "-P", "2:5020/2@fidonet"}));
    exit_result r = a.wait_exit(30s);
    EXPECT_EQ(r.status, 0) << a.log();
    EXPECT_TRUE(a.log_has("addr: 2:5020/3@fidonet")) << a.log();
    EXPECT_TRUE(a.log_has("called 2:5020/2@fidonet, but remote has no such AKA")) << a.log();
    EXPECT_TRUE(a.log_has("done (to 2:5020/2@fidonet, failed")) << a.log();
    EXPECT_FALSE(a.log_has("pwd protected session"));
    EXPECT_NE(slurp(a.path(outbound_file(2, "try"))).find("Remote has no needed AKA"), std::string::npos);
    // The call ends before a password goes out.
    ASSERT_TRUE(b.wait_log("done (from " + a.address() + ", failed")) << b.log();
    EXPECT_FALSE(b.log_has("incorrect password")) << b.log();
    EXPECT_FALSE(b.log_has("pwd protected session"));
    expect_clean(a);  // the flag of the address it did accept is given back too
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
    expect_clean(b);
}

TEST(CalledAka, CalledAddressAmongOthersIsEnough)
{
    node a{"2:5020/1@fidonet", "Node A"};
    node b{"2:5020/3@fidonet", "Node B"};
    b.add_extra("address 2:5020/2@fidonet\n");
    a.add_extra("try 5\nhold 0\nnode 2:5020/2@fidonet " + b.host_entry() + " -\n");
    b.know(a);
    ASSERT_TRUE(b.start_listening({"-s"}));
    ASSERT_TRUE(a.start({"-p", "-P", "2:5020/2@fidonet"}));
    exit_result r = a.wait_exit(30s);
    EXPECT_EQ(r.status, 0) << a.log();
    EXPECT_TRUE(a.log_has("addr: 2:5020/3@fidonet")) << a.log();
    EXPECT_TRUE(a.log_has("addr: 2:5020/2@fidonet")) << a.log();
    EXPECT_FALSE(a.log_has("but remote has no such AKA"));
    EXPECT_TRUE(a.log_has("done (to 2:5020/3@fidonet, OK") || a.log_has("done (to 2:5020/2@fidonet, OK"))
        << a.log();
    ASSERT_TRUE(b.wait_log("done (from " + a.address() + ", OK")) << b.log();
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
    expect_clean(a);
    expect_clean(b);
}

// ---- signals while a file is on the way

using test::random_bytes;

struct signal_case {
    const char* name;
    int sig;
    const char* line;
    bool sender;  // the signal goes to the sending daemon, else to the receiving one
};

// Bytes in the data files of a node's temporary inbound.
std::uintmax_t partial_bytes(const node& n)
{
    std::uintmax_t total = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(n.path("tmp"), ec))
        if (e.path().extension() == ".dt") total += e.file_size(ec);
    return total;
}

class SignalMidTransfer : public testing::TestWithParam<signal_case> {};

TEST_P(SignalMidTransfer, EndsTheSessionAndCleansUp)
{
    const signal_case& c = GetParam();
    node a{"2:5020/1@fidonet", "Node A"};
    node b{"2:5020/2@fidonet", "Node B"};
    // A slow send, so that the session is still running when the signal comes.
    a.know(b, "secret", "-bw 16k");
    b.know(a, "secret");
    const std::string data = random_bytes(1 << 20, 11);
    spit(a.path("files/slow.bin"), data);
    spit(a.path(outbound_file(2, "flo")), a.path("files/slow.bin") + "\n");
    ASSERT_TRUE(b.start_listening());
    ASSERT_TRUE(a.start_listening());
    ASSERT_TRUE(a.wait_log("sending " + a.path("files/slow.bin") + " as slow.bin (1048576)", 15s)) << a.log();
    ASSERT_TRUE(b.wait_log("receiving slow.bin (1048576 byte(s), off 0)")) << b.log();
    ASSERT_TRUE(wait_until([&] { return partial_bytes(b) > 0; }, 10s)) << "data flows";
    // The file comes enciphered and large enough for b to read it ahead in a thread,
    // which the shutdown must end as well.
    EXPECT_TRUE(b.log_has("reading ahead in a thread of its own")) << b.log();
    EXPECT_FALSE(a.outbound_files(".csy").empty()) << "the call holds its flag";
    EXPECT_FALSE(a.outbound_files(".bsy").empty()) << "the session holds the peer's flag";
    EXPECT_FALSE(b.outbound_files(".bsy").empty());

    node& ended = c.sender ? a : b;
    node& other = c.sender ? b : a;
    const std::string to_b = "done (to " + b.address() + ", failed, S/R: 0/0 (0/0 bytes))";
    const std::string from_a = "done (from " + a.address() + ", failed, S/R: 0/0 (0/0 bytes))";
    const std::string& own_end = c.sender ? to_b : from_a;
    const std::string& other_end = c.sender ? from_a : to_b;
    exit_result r = ended.stop(c.sig, 8s);
    EXPECT_FALSE(r.timed_out) << ended.log();
    EXPECT_EQ(r.status, 0);
    std::string log = ended.log();
    // The signal, the closed listener, the cut session, then every thread gone.
    const size_t signalled = log.find(c.line);
    const size_t closing = log.find("Closing server socket # ", signalled);
    const size_t summary = log.find(own_end, signalled);
    const size_t finished = log.find("exitfunc(): all threads finished", signalled);
    EXPECT_NE(signalled, std::string::npos) << log;
    EXPECT_NE(closing, std::string::npos) << log;
    EXPECT_NE(summary, std::string::npos) << log;
    EXPECT_NE(finished, std::string::npos) << log;
    EXPECT_LT(closing, finished);
    EXPECT_LT(summary, finished);
    EXPECT_NE(log.find("downing servmgr..."), std::string::npos) << log;
    EXPECT_NE(log.find("downing clientmgr..."), std::string::npos) << log;
    EXPECT_EQ(log.find("threads exit timeout"), std::string::npos) << log;
    EXPECT_EQ(log.find("recv: connection closed by foreign host"), std::string::npos)
        << "a socket closed by the shutdown is not logged";
    expect_clean(ended);
    EXPECT_FALSE(std::filesystem::exists(ended.pid_path()));

    // The peer sees the session end, gives back its flags and goes on running.
    ASSERT_TRUE(other.wait_log(other_end, 15s)) << other.log();
    EXPECT_TRUE(other.log_has("recv: connection closed by foreign host")) << other.log();
    EXPECT_TRUE(b.log_has("receiving of slow.bin interrupted at ")) << b.log();
    EXPECT_TRUE(other.running());
    EXPECT_TRUE(wait_until([&] { return other.outbound_files(".bsy").empty(); }, 5s)) << other.root();
    EXPECT_EQ(other.stop(SIGTERM).status, 0);
    expect_clean(other);
    EXPECT_EQ(slurp(a.path("files/slow.bin")), data) << "an unconfirmed file stays as it was";
    EXPECT_EQ(slurp(a.path(outbound_file(2, "flo"))), a.path("files/slow.bin") + "\n");
    EXPECT_FALSE(std::filesystem::exists(b.path("in/slow.bin"))) << "a cut file is not completed";
    const std::uintmax_t kept = partial_bytes(b);
    EXPECT_GT(kept, 0u) << "the partial file stays for a resume";
    EXPECT_LT(kept, data.size());
}

// The sender dies in the middle of an enciphered file that the receiver reads ahead in
// threads of its own: the receiver ends the session, keeps what came for a resume, and
// is left with the threads it had before the call.
TEST(CutMidTransfer, ReceiverReadingAheadKeepsThePartAndNoThread)
{
    node a{"2:5020/1@fidonet", "Node A"};
    node b{"2:5020/2@fidonet", "Node B"};
    a.know(b, "secret", "-bw 256k");
    b.know(a, "secret");
    const std::string data = random_bytes(8 << 20, 12);
    spit(a.path("files/cut.bin"), data);
    spit(a.path(outbound_file(2, "flo")), a.path("files/cut.bin") + "\n");
    ASSERT_TRUE(b.start_listening());
    const int idle = process_figures(b.pid()).threads;
    ASSERT_TRUE(a.start_listening());
    ASSERT_TRUE(b.wait_log("reading ahead in a thread of its own", 30s)) << b.log();
    ASSERT_TRUE(wait_until([&] { return partial_bytes(b) > 1 << 20; }, 60s)) << "data flows";
    a.stop(SIGKILL);
    ASSERT_TRUE(b.wait_log("receiving of cut.bin interrupted at ", 30s)) << b.log();
    EXPECT_TRUE(b.wait_log("done (from " + a.address() + ", failed", 30s)) << b.log();
    EXPECT_TRUE(wait_until([&] { return process_figures(b.pid()).threads == idle; }, 30s))
        << process_figures(b.pid()).threads << " threads, " << idle << " before the call";
    EXPECT_FALSE(std::filesystem::exists(b.path("in/cut.bin"))) << "a cut file is not completed";
    const std::uintmax_t kept = partial_bytes(b);
    EXPECT_GT(kept, 1u << 20) << "the part received stays for a resume";
    EXPECT_LT(kept, data.size());
    std::string part;
    for (auto& e : std::filesystem::directory_iterator(b.path("tmp")))
        if (e.path().extension() == ".dt") part = slurp(e.path().string());
    EXPECT_TRUE(part == data.substr(0, part.size())) << "the part kept is the file's beginning";
    EXPECT_TRUE(b.running());
    EXPECT_EQ(b.stop(SIGTERM).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalMidTransfer,
                         testing::Values(signal_case{"SigtermToSender", SIGTERM, "Interrupted by Shutdown", true},
                                         signal_case{"SigintToSender", SIGINT, "Interrupted by keyboard", true},
                                         signal_case{"SigtermToReceiver", SIGTERM, "Interrupted by Shutdown", false},
                                         signal_case{"SigintToReceiver", SIGINT, "Interrupted by keyboard", false}),
                         [](const testing::TestParamInfo<signal_case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornd::e2e
