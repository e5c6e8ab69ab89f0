// SPDX-License-Identifier: GPL-2.0-or-later
// File requests served end to end: one daemon requests, the other answers through the
// request processor of tests/e2e/data, and the files come back in the same session.
// Processors that answer badly cost only the request.
#include <gtest/gtest.h>

#include "support/daemon_files.h"

namespace vornd::e2e {
namespace {

std::string processor_script(const char* name)
{
    return std::string(VORND_SOURCE_DIR) + "/tests/e2e/data/" + name;
}

class FileRequests : public testing::Test {
protected:
    FileRequests()
    {
        a.know(b, "secret");
        b.know(a, "secret");
    }

    // Runs one polling session of `a` with `b` listening; both end OK.
    void run_poll()
    {
        ASSERT_TRUE(b.start_listening({"-s"}));
        ASSERT_TRUE(a.start({"-p", "-P", b.address()}));
        exit_result r = a.wait_exit(60s);
        EXPECT_EQ(r.status, 0) << a.log();
        ASSERT_TRUE(b.wait_log("session closed, quitting")) << b.log();
        EXPECT_TRUE(a.log_has(done_to(b))) << a.log();
        EXPECT_TRUE(b.log_has(done_from(a))) << b.log();
        EXPECT_EQ(b.stop(SIGTERM).status, 0);
    }

    std::string serve(const std::string& kind, const std::string& name)
    {
        std::string path = b.path("freq/" + kind + "/" + name);
        spit(path, kind + " file " + name + "\n");
        return path;
    }

    node a{"2:5020/1@fidonet", "Node A"};
    node b{"2:5020/2@fidonet", "Node B"};
};

TEST_F(FileRequests, AnnouncedRequestIsAnsweredInTheSameSession)
{
    b.add_extra("exec \"sh " + processor_script("freq-processor.sh") + " " + b.path("freq") +
                " *S\" *.req\n");
    std::string keep = serve("keep", "keep.txt"), once = serve("once", "once.txt"),
                temp = serve("temp", "temp.txt"), other = serve("keep", "other.txt");
    spit(b.path("freq/secret.txt"), "not for requests\n");
    spit(a.path(outbound_file(2, "req")), "keep.txt\r\nonce.txt\r\ntemp.txt\r\n../secret.txt\r\n");
    run_poll();

    auto got = files_in(a.path("in"));
    EXPECT_EQ(got["keep.txt"], "keep file keep.txt\n");
    EXPECT_EQ(got["once.txt"], "once file once.txt\n");
    EXPECT_EQ(got["temp.txt"], "temp file temp.txt\n");
    EXPECT_EQ(got.size(), 3u) << "nothing else is sent";
    EXPECT_TRUE(file_exists(keep)) << "\"+\" leaves the file";
    EXPECT_TRUE(file_exists(other));
    EXPECT_FALSE(file_exists(once)) << "\"=\" deletes the file once sent";
    EXPECT_FALSE(file_exists(temp)) << "\"-\" deletes the file after the session";
    EXPECT_TRUE(b.outbound_files(".srf").empty());
    EXPECT_TRUE(b.outbound_files(".rsp").empty());
    for (auto& [name, content] : files_in(b.path("in")))
        EXPECT_FALSE(name.size() > 4 && name.compare(name.size() - 4, 4, ".req") == 0)
            << "the request file is gone once answered: " << name;

    std::string srif = slurp(b.path("freq/last.srf"));
    EXPECT_TRUE(srif.starts_with("Sysop Test Sysop\nAKA 2:5020/1@fidonet\nBaud 115200\n"
                                 "Time -1\nRequestList " + b.path("in/")))
        << srif;
    EXPECT_NE(srif.find("\nResponseList " + b.path("out/139c0001.rsp") + "\n"
                        "RemoteStatus PROTECTED\nSystemStatus LISTED\nCallerID 127.0.0.1\n"
                        "SessionType OTHER\n"),
              std::string::npos)
        << srif;
}

TEST_F(FileRequests, UnannouncedRequestIsAnsweredAtTheEndOfTheBatch)
{
    b.add_extra("exec \"sh " + processor_script("freq-processor.sh") + " " + b.path("freq") +
                " *S\" *.req\n");
    serve("keep", "keep.txt");
    // A request sent as a plain file of a flow file: the peer never announces it.
    std::string req = a.path("files/plain.req");
    spit(req, "keep.txt\n");
    spit(a.path(outbound_file(2, "flo")), req + "\n");
    run_poll();
    EXPECT_EQ(files_in(a.path("in"))["keep.txt"], "keep file keep.txt\n") << b.log();
    EXPECT_TRUE(b.log_has("parse_response: add file `" + b.path("freq/keep/keep.txt") + "' to queue"));
}

TEST_F(FileRequests, BadResponseListsCostOnlyTheRequest)
{
    b.add_extra("exec \"sh " + processor_script("bad-freq-processor.sh") + " *S\" *.req\n");
    struct bad_case {
        const char* request;
        const char* logged;
    };
    const bad_case cases[] = {
        {"norsp", "parse_response: " },
        {"empty", "SRIF response file is empty"},
        {"junk", "unknown predictor `*'"},
        {"missing", "/nonexistent/a.zip: cannot open"},
    };
    int round = 0;
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.request);
        spit(b.log_path(), "");
        spit(a.path(outbound_file(2, "req")), std::string(c.request) + "\r\n");
        // Other mail of the same session still arrives (a size of its own each round,
        // so that it is not taken for the packet of the round before).
        int own[3] = {2, 5020, 1}, peer[3] = {2, 5020, 2};
        std::string packet = mail_packet(own, peer, 100 + 10 * round, 7 + round);
        ++round;
        spit(a.path(outbound_file(2, "out")), packet);
        run_poll();
        EXPECT_TRUE(b.log_has(c.logged)) << b.log();
        EXPECT_EQ(names_with_content(files_in(b.path("in")), packet).size(), 1u);
        EXPECT_TRUE(files_in(a.path("in")).empty());
        EXPECT_TRUE(b.outbound_files(".srf").empty());
        EXPECT_TRUE(b.outbound_files(".rsp").empty());
    }
}

}  // namespace
}  // namespace vornd::e2e
