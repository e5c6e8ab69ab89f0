// SPDX-License-Identifier: GPL-2.0-or-later
// The program as the daemon runs it: its exit status, its one line on standard error,
// and that no password reaches that line or the response.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "freq_fixture.h"
#include "support/temp_tree.h"

namespace vornd::freq {
namespace {

// Runs the vornd-freq binary through the shell on files of the scratch tree and reads back what it
// left there. A test writes the configuration, the request list and the SRIF file first, then
// calls run(), and then looks at x.rsp and stderr_text(). The configuration is written out as text
// because the program reads it from a file, so load() is of no use here.
class Processor : public FreqTree {
protected:
    // Runs vornd-freq on `srif` (a file of the tree) with `config`; its exit status.
    int run(const std::string& config, const std::string& srif)
    {
        // The paths are not quoted, so the tree's path must be free of blanks and shell
        // characters. The redirection empties the file each time, so stderr_text() shows the
        // latest run only.
        std::string command = std::string(VORND_FREQ_BINARY) + " -c " + tree.path(config) + " " +
                              tree.path(srif) + " 2>" + tree.path("stderr");
        int status = std::system(command.c_str());
        // WEXITSTATUS has a meaning only after a normal exit. Any other end gives -1, which lies
        // outside the 0 to 255 of real statuses and so fails every comparison.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string stderr_text() { return test::read_file(tree.path("stderr")); }

    // The session password is in the file so that a test can look for it in the program's output.
    void write_srif(const std::string& extra = "")
    {
        tree.write("x.srf", "AKA 2:5020/1@fidonet\nRequestList " + tree.path("x.req") +
                                "\nResponseList " + tree.path("x.rsp") +
                                "\nRemoteStatus PROTECTED\nPassword session-secret\n" + extra);
    }
};

TEST_F(Processor, AnswersAndSaysSoWithoutAPassword)
{
    put("pub/a.txt", "a");
    put("hidden/s.txt", "s");
    tree.write("freq.conf", "cache " + tree.path("cache") + "\npublic " + tree.path("pub") +
                                "\npublic " + tree.path("hidden") + " hidden\nmagic S !magic-secret " +
                                tree.path("hidden") + "/s.txt\n");
    // The first two requests are served with one byte each and the third has the wrong password,
    // which gives the 3 requests, 2 files, 2 bytes and 1 not served expected below.
    tree.write("x.req", "a.txt\r\nS !magic-secret\r\nS !magic-wrong\r\n");
    write_srif();
    ASSERT_EQ(run("freq.conf", "x.srf"), 0) << stderr_text();
    std::string rsp = test::read_file(tree.path("x.rsp"));
    EXPECT_NE(rsp.find("/pub/a.txt\n"), std::string::npos) << rsp;
    EXPECT_NE(rsp.find("/hidden/s.txt\n"), std::string::npos) << rsp;
    // Only the beginning of the output is compared; position 0 means it starts with this text.
    EXPECT_EQ(stderr_text().rfind("vornd-freq: 2:5020/1@fidonet (protected): 3 request(s), "
                                  "2 file(s) of 2 bytes, 1 not served", 0),
              0u)
        << stderr_text();
    for (const char* secret : {"session-secret", "magic-secret", "magic-wrong"})
        EXPECT_EQ(stderr_text().find(secret), std::string::npos) << secret;
    // The notice is the last line that starts with a minus. Adding 2 skips the line end and the
    // minus, and pop_back removes the final line end, which would otherwise be part of the path.
    std::string notice_path = rsp.substr(rsp.rfind("\n-") + 2);
    notice_path.pop_back();
    EXPECT_EQ(test::read_file(notice_path).find("magic-"), std::string::npos);
}

TEST_F(Processor, FailuresHaveTheirOwnStatus)
{
    tree.write("bad.conf", "public " + tree.path("nowhere") + "\n");
    tree.write("good.conf", "cache " + tree.path("cache") + "\n");
    write_srif();
    // A configuration that cannot be used gives 2; the SRIF files below that are missing or
    // incomplete give 1.
    EXPECT_EQ(run("bad.conf", "x.srf"), 2);
    EXPECT_NE(stderr_text().find("bad.conf: line 1: "), std::string::npos) << stderr_text();
    EXPECT_EQ(run("good.conf", "missing.srf"), 1);
    // Without a ResponseList line there is no place to write an answer, so this is an error and
    // not an empty request.
    tree.write("norsp.srf", "AKA 2:5020/1\n");
    EXPECT_EQ(run("good.conf", "norsp.srf"), 1);
    EXPECT_NE(stderr_text().find("no ResponseList line"), std::string::npos) << stderr_text();
    // A request list that cannot be read is answered as an empty one.
    ASSERT_EQ(run("good.conf", "x.srf"), 0) << stderr_text();
    // This test never writes x.req. No requests means no notices either, so the response has no
    // lines.
    EXPECT_EQ(test::read_file(tree.path("x.rsp")), "");
}

}  // namespace
}  // namespace vornd::freq
