// SPDX-License-Identifier: GPL-2.0-or-later
// File requests through a request processor: the information file, the response list
// and the whole round of srif_fill with real processors written as shell commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/event_fixture.h"
#include "events/response_list.h"
#include "events/srif.h"
#include "protocol/session.h"
#include "support/log_capture.h"

namespace vornd {
namespace {

using test::address;
using test::has;

// The context made here works on the fixture's own queue and list of kept requests, so the tests
// look at those members after a call to see what it did.
class Requests : public test::event_test_base {
protected:
    // An empty configuration gives the tests that need no command a usable cfg. Those that do need
    // one call configure again with their exec lines.
    Requests() { configure(""); }

    // Each call writes the request file anew and returns its path, so a test that needs the path
    // later keeps it in a variable.
    std::string request() const { return tree.write("in/0000abcd.req", "readme.txt\n"); }
    // The name is net and node as four hexadecimal digits each: 5020 is 139c and 1 is 0001.
    std::string srif_path() const { return tree.path("out/139c0001.srf"); }
    std::string response_path() const { return tree.path("out/139c0001.rsp"); }

    event_context context() { return {peer, delayed, queue, received}; }

    std::vector<delayed_event> delayed;
    ftn_queue queue;
    std::vector<std::string> received;
};

TEST_F(Requests, PathsAreTheOutboundNameOfTheAddress)
{
    srif_paths paths;
    ASSERT_TRUE(mksrifpaths(address(2, 5020, 1), paths, *cfg));
    EXPECT_EQ(paths.srif, srif_path());
    EXPECT_EQ(paths.response, response_path());
    // No such domain is configured in this test, so there is no outbound to build the names from
    // and the call reports failure.
    EXPECT_FALSE(mksrifpaths(address(2, 5020, 1, 0, "othernet"), paths, *cfg));
}

// The whole text is compared, so a changed order, a missing line or an extra one fails. The peer's
// two addresses give one AKA line each, and the two list paths are written just as they were
// passed.
TEST_F(Requests, InformationFileHoldsItsLinesInOrder)
{
    peer.protected_session = true;
    ASSERT_TRUE(write_srif(srif_path(), peer, "/in/x.req", "/out/x.rsp"));
    EXPECT_EQ(test::read_file(srif_path()),
              "Sysop Remote Sysop\n"
              "AKA 2:5020/1@fidonet\n"
              "AKA 2:5020/2.3@fidonet\n"
              "Baud 115200\n"
              "Time -1\n"
              "RequestList /in/x.req\n"
              "ResponseList /out/x.rsp\n"
              "RemoteStatus PROTECTED\n"
              "SystemStatus UNLISTED\n"
              "CallerID node.example.org\n"
              "SessionType OTHER\n");
    peer.protected_session = false;
    peer.listed = true;
    ASSERT_TRUE(write_srif(srif_path(), peer, "/in/x.req", "/out/x.rsp"));
    std::string text = test::read_file(srif_path());
    EXPECT_TRUE(has(text, "\nRemoteStatus UNPROTECTED\nSystemStatus LISTED\n")) << text;
    EXPECT_FALSE(write_srif(tree.path("no/such/dir/x.srf"), peer, "a", "b"));
}

// The two texts are treated differently. Control characters are dropped from the sysop name and
// the rest is joined on one line, while a host name with a line break is given up as a whole and
// the peer's numeric address takes its place.
TEST_F(Requests, PeerTextsCannotAddLinesToTheInformationFile)
{
    peer.sysop = "Evil\nRequestList /etc/shadow\r\x01\x7f Sysop";
    peer.host_name = "evil\nResponseList /tmp/x";
    ASSERT_TRUE(write_srif(srif_path(), peer, "/in/x.req", "/out/x.rsp"));
    std::string text = test::read_file(srif_path());
    EXPECT_TRUE(has(text, "Sysop EvilRequestList /etc/shadow Sysop\n")) << text;
    EXPECT_TRUE(has(text, "\nCallerID 192.0.2.7\n")) << text;
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    // Eleven is the number of lines an ordinary peer gives in the test above, so neither text
    // added one.
    EXPECT_EQ(lines, 11u) << text;
    // Bytes above 0x7f are kept, so names in 8-bit character sets survive. The trailing tab goes.
    EXPECT_EQ(srif_sysop_text("Jos\xe9 Smith\t"), "Jos\xe9 Smith");
}

// The first character of a line decides what happens to the file after sending: plus gives action
// 0, equals gives 'd' and minus gives 'a'. Both line endings are accepted, words after the path
// are ignored and empty lines are skipped.
TEST_F(Requests, ResponseListQueuesByPredictorAfterTheQueue)
{
    queue_append(queue, tree.write("files/old", "o"), address(2, 5020, 1), 'c', 0, 0, *cfg);
    std::string a = tree.write("files/a.zip", "a"), b = tree.write("files/b.zip", "b"),
                c = tree.write("files/c.zip", "c");
    tree.write("out/139c0001.rsp", "+" + a + "\n=" + b + " trailing words\r\n-" + c +
                                       "\r\n*" + a + "\n\n");
    test::log_capture log;
    parse_response(queue, response_path(), address(2, 5020, 1), *cfg);
    std::string text = log.text();
    ASSERT_EQ(queue.size(), 4u);
    // The first entry was queued before the list was read and must stay in front, so the
    // comparison starts at the second.
    auto it = std::next(queue.begin());
    std::vector<std::pair<std::string, char>> got;
    for (; it != queue.end(); ++it) {
        got.emplace_back(it->path, it->action);
        EXPECT_EQ(it->flavour, 'h');
        EXPECT_EQ(it->kind, 0);
        EXPECT_EQ(it->address, address(2, 5020, 1));
    }
    std::vector<std::pair<std::string, char>> want{{a, 0}, {b, 'd'}, {c, 'a'}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(has(text, "parse_response: add file `" + b + "' to queue")) << text;
    EXPECT_TRUE(has(text, "parse_response: unknown predictor `*', ignored response file `" + a + "'"))
        << text;
}

TEST_F(Requests, BadResponseListsQueueNothing)
{
    struct bad_case {
        const char* content;  // nullptr: no list at all
        const char* logged;
    };
    std::string long_path = "+/" + std::string(300, 'x') + "\n";
    // The tail of an overlong line must not be read as a line of its own.
    std::string split_trap = "+/" + std::string(258, 'x') + "-/victim\n";
    // The table holds pointers into the two strings above, which therefore have to live as long as
    // the loop.
    const bad_case cases[] = {
        {nullptr, "parse_response: "},
        {"", "SRIF response file is empty"},
        {"?/etc/passwd\n#comment\n", "unknown predictor `?'"},
        {long_path.c_str(), "line too long"},
        {split_trap.c_str(), "line too long"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.logged);
        ::unlink(response_path().c_str());
        // The list of the previous case has just been removed, so a null content really means that
        // no file is there. The queue is shared by all cases and has to stay empty throughout.
        if (c.content) tree.write("out/139c0001.rsp", c.content);
        test::log_capture log;
        parse_response(queue, response_path(), address(2, 5020, 1), *cfg);
        EXPECT_TRUE(queue.empty());
        EXPECT_TRUE(has(log.text(), c.logged)) << log.text();
    }
}

// A processor that copies the information file it was given, answers with one file
// of each kind and leaves a trace of having run.
std::string processor(const test::temp_tree& tree)
{
    // The script gets the information file as its first argument and finds out from its
    // ResponseList line where to write the answer. The answer names three files, one for each
    // known predictor, by absolute path.
    std::string script = tree.write("processor.sh",
                                    "cp \"$1\" seen.srf\n"
                                    "echo ran >> runs\n"
                                    "rsp=$(sed -n 's/^ResponseList //p' \"$1\")\n"
                                    "printf '+%s/files/a\\n=%s/files/b\\n-%s/files/c\\n' "
                                    "\"$PWD\" \"$PWD\" \"$PWD\" > \"$rsp\"\n");
    // Changing to the tree's root first makes the relative names in the script, such as runs and
    // seen.srf, land where the tests look for them. The *S macro is replaced by the path of the
    // information file.
    return "cd " + tree.root() + " && sh " + script + " *S";
}

TEST_F(Requests, AnnouncedRequestIsAnsweredAtOnceAndItsFilesAreGone)
{
    configure("exec \"" + processor(tree) + "\" *.req\n");
    for (const char* f : {"files/a", "files/b", "files/c"}) tree.write(f, f);
    std::string req = request();
    event_context ctx = context();
    test::log_capture log;
    // With true as the third argument the processor runs within this call. Its answer is queued
    // before the request, the information file and the response list are removed, and nothing is
    // kept for later.
    srif_fill(ctx, req, true, *cfg);
    std::string text = log.text();
    EXPECT_EQ(test::read_file(tree.path("runs")), "ran\n");
    EXPECT_TRUE(has(test::read_file(tree.path("seen.srf")), "RequestList " + req + "\n"));
    EXPECT_TRUE(has(test::read_file(tree.path("seen.srf")),
                    "ResponseList " + response_path() + "\n"));
    EXPECT_FALSE(tree.exists("in/0000abcd.req"));
    EXPECT_FALSE(tree.exists("out/139c0001.srf"));
    EXPECT_FALSE(tree.exists("out/139c0001.rsp"));
    ASSERT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.back().action, 'a');
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(delayed.empty());
}

// The point number becomes an eight-digit hexadecimal name inside a .pnt directory named after its
// node, so point 5 of 2:5020/1 does not share files with the node itself.
TEST_F(Requests, PointIsAnsweredInItsOwnDirectory)
{
    configure("exec \"" + processor(tree) + "\" *.req\n");
    for (const char* f : {"files/a", "files/b", "files/c"}) tree.write(f, f);
    peer.accepted = {address(2, 5020, 1, 5)};
    event_context ctx = context();
    test::log_capture log;
    srif_fill(ctx, request(), true, *cfg);
    EXPECT_TRUE(has(test::read_file(tree.path("seen.srf")),
                    "ResponseList " + tree.path("out/139c0001.pnt/00000005.rsp") + "\n"))
        << log.text();
    EXPECT_EQ(queue.size(), 3u) << log.text();
    EXPECT_FALSE(tree.exists("out/139c0001.pnt/00000005.srf"));
}

TEST_F(Requests, UnannouncedRequestWaitsForTheEndOfTheBatch)
{
    std::string ordinary = tree.path("ordinary");
    // The first command has no *S and so is an ordinary one that runs on arrival. The other two
    // are processors, and the pattern *.REQ matches the lower-case name as well.
    configure("exec \"!echo *F >> " + ordinary + "\" *.req\n"
              "exec \"" + processor(tree) + "\" *.REQ\n"
              "exec \"" + processor(tree) + "\" *.req\n");
    for (const char* f : {"files/a", "files/b", "files/c"}) tree.write(f, f);
    std::string req = request();
    event_context ctx = context();
    test::log_capture log;
    srif_fill(ctx, req, false, *cfg);
    EXPECT_EQ(received, std::vector<std::string>{req});  // kept once for two processors
    EXPECT_FALSE(tree.exists("runs"));
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(test::read_file(ordinary), req + "\n");

    srif_answer_kept(ctx, req, *cfg);
    // The ordinary command ran when the file arrived, not again; the first processor
    // answered and took the request file, the second found it gone.
    EXPECT_EQ(test::read_file(ordinary), req + "\n");
    EXPECT_EQ(test::read_file(tree.path("runs")), "ran\nran\n");
    // Each of the two runs lists the same three files, and they are queued both times: 3 + 3 = 6.
    EXPECT_EQ(queue.size(), 6u);
    EXPECT_FALSE(tree.exists("in/0000abcd.req"));
}

// An ordinary command would have run on arrival and left the runs file. Being kept instead shows
// that *s is recognised like *S.
TEST_F(Requests, LowerCaseMacroMarksAProcessorToo)
{
    configure("exec \"echo ran > " + tree.path("runs") + "; test -f *s\" *.req\n");
    event_context ctx = context();
    test::log_capture log;
    srif_fill(ctx, request(), false, *cfg);
    EXPECT_EQ(received.size(), 1u);
    EXPECT_FALSE(tree.exists("runs"));
}

TEST_F(Requests, ProcessorWithoutAnswerCostsOnlyTheRequest)
{
    // The command succeeds but writes no list. The request is used up all the same, and the log
    // tells that the response could not be read.
    configure("exec \"true *S\" *.req\n");
    // A list left behind by an earlier run is not taken for this answer.
    tree.write("out/139c0001.rsp", "-" + tree.write("files/precious", "p") + "\n");
    std::string req = request();
    event_context ctx = context();
    test::log_capture log;
    srif_fill(ctx, req, true, *cfg);
    EXPECT_TRUE(queue.empty());
    EXPECT_TRUE(has(log.text(), "parse_response: " + response_path() + ": ")) << log.text();
    EXPECT_FALSE(tree.exists("in/0000abcd.req"));
    EXPECT_FALSE(tree.exists("out/139c0001.srf"));
    EXPECT_TRUE(tree.exists("files/precious"));
}

TEST_F(Requests, UnwritableInformationFileRunsNoProcessor)
{
    // The outbound lies below a plain file: no directory can be made there.
    tree.write("plain", "x");
    configure("domain othernet " + tree.path("plain/out") + " 3\n"
              "exec \"echo ran > " + tree.path("runs") + " *S\" *.req\n");
    // This domain is configured, so the names can be built and the failure comes one step later,
    // when the information file is written. No processor has seen the request, so it stays in the
    // inbound.
    peer.accepted = {address(3, 1, 1, 0, "othernet")};
    std::string req = request();
    event_context ctx = context();
    test::log_capture log;
    srif_fill(ctx, req, true, *cfg);
    EXPECT_TRUE(has(log.text(), "srif_fill: error")) << log.text();
    EXPECT_FALSE(tree.exists("runs"));
    EXPECT_TRUE(tree.exists("in/0000abcd.req"));
}

// Here the failure comes from building the names, before there is any information file to write,
// and the command must not be run without one.
TEST_F(Requests, UnknownDomainCannotBeAnswered)
{
    configure("exec \"echo ran > " + tree.path("runs") + " *S\" *.req\n");
    peer.accepted = {address(3, 1, 1, 0, "nonet")};
    event_context ctx = context();
    test::log_capture log;
    srif_fill(ctx, request(), true, *cfg);
    EXPECT_TRUE(has(log.text(), "mksrifpaths: error")) << log.text();
    EXPECT_FALSE(tree.exists("runs"));
}

TEST_F(Requests, UnsafeRequestNameRunsNoProcessorAndKeepsTheRequest)
{
    configure("exec \"echo ran > " + tree.path("runs") + "; cat *F *S\" *.req\n");
    // The semicolon would end the shell command in the middle once *F is replaced by this path.
    // The command is refused as a whole: even its harmless first half, which would create the runs
    // file, does not run.
    std::string req = tree.write("in/a;b.req", "x");
    event_context ctx = context();
    test::log_capture log;
    srif_fill(ctx, req, true, *cfg);
    EXPECT_TRUE(has(log.text(), "Security problem. Execution aborted...")) << log.text();
    EXPECT_FALSE(tree.exists("runs"));
    EXPECT_TRUE(tree.exists("in/a;b.req"));
    EXPECT_FALSE(tree.exists("out/139c0001.srf"));
}

// Up to 256 unannounced requests wait, here 0 to 255. The remaining 44 are answered on arrival
// although they too were passed as unannounced, so the list stops growing and no request is
// dropped.
TEST_F(Requests, KeptListIsBounded)
{
    configure("exec \"true *S\" *.req\n");
    event_context ctx = context();
    test::log_capture log;
    for (int i = 0; i < 300; ++i)
        srif_fill(ctx, tree.write("in/" + std::to_string(i) + ".req", "x"), false, *cfg);
    EXPECT_EQ(received.size(), 256u);
    EXPECT_FALSE(tree.exists("in/299.req"));  // answered at once
    EXPECT_TRUE(tree.exists("in/255.req"));
}

}  // namespace
}  // namespace vornd
