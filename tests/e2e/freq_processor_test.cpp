// SPDX-License-Identifier: GPL-2.0-or-later
// The packaged request processor, vornd-freq, on the answering side of two daemons:
// what the requesting node receives, byte for byte, for names, wildcards, magic
// names, the file list, update requests, requests over the limits and requests that
// try to leave the public directories. Nothing else may arrive.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <map>

#include "support/daemon_files.h"

namespace vornd::e2e {
namespace {

using file_map = std::map<std::string, std::string>;

// 2024-01-02 00:00:00 UTC and 2024-03-01 00:00:00 UTC.
constexpr std::time_t jan2 = 1704153600;
constexpr std::time_t mar1 = 1709251200;

// Node a requests and node b answers, running vornd-freq for the .req file it receives. SetUp only
// links the nodes; a test puts its files, calls configure() to write the processor's settings, and
// then calls request(), which runs one whole session and can be repeated.
class FreqProcessor : public testing::Test {
protected:
    // `password` "-" makes the session unprotected.
    void link_nodes(const std::string& password)
    {
        a.know(b, password);
        b.know(a, password);
        // The inner quotes keep the command and its arguments together, apart from the *.req mask.
        // freq.conf need not exist yet: it is only named here, and configure() writes it later.
        b.add_extra("exec \"" + std::string(VORND_FREQ_BINARY) + " -c " + b.path("freq.conf") +
                    " *S\" *.req\n");
        std::filesystem::create_directories(b.path("pub"));
        std::filesystem::create_directories(b.path("private"));
    }

    void SetUp() override { link_nodes("secret"); }

    std::string put(const std::string& rel, const std::string& content, std::time_t when = jan2)
    {
        std::string path = b.path(rel);
        spit(path, content);
        utimbuf times{when, when};
        ::utime(path.c_str(), &times);
        return path;
    }

    void configure(const std::string& extra = "")
    {
        // Files in pub can be asked for by name and are listed; private is marked hidden, so its
        // files are reached only through a magic name. The file is written anew on each call, so
        // no `extra` from an earlier call stays.
        spit(b.path("freq.conf"), "cache " + b.path("cache") + "\n"
                                  "public " + b.path("pub") + "\n"
                                  "public " + b.path("private") + " hidden\n"
                                  "magic NODELIST " + b.path("pub") + "/nodelist.* " +
                                  b.path("private") + "/nodediff.txt\n"
                                  "magic SECRET !Sesame " + b.path("private") + "/secret.txt\n"
                                  "never *.bak\n" + extra);
    }

    // Requests `lines` (CR LF ends) in one polling session and gives what `a` received.
    file_map request(const std::string& lines)
    {
        // A test may call this more than once, so both inbounds are emptied; otherwise the files
        // of an earlier answer would count as part of this one.
        std::filesystem::remove_all(a.path("in"));
        std::filesystem::remove_all(a.path("in-insecure"));
        std::filesystem::create_directories(a.path("in"));
        std::filesystem::create_directories(a.path("in-insecure"));
        // Emptying b's log before it starts keeps the wait below from being met by the closing
        // line of an earlier session.
        spit(b.log_path(), "");
        spit(a.path(outbound_file(2, "req")), lines);
        EXPECT_TRUE(b.start_listening({"-s"}));
        EXPECT_TRUE(a.start({"-p", "-P", b.address()}));
        exit_result r = a.wait_exit(60s);
        EXPECT_EQ(r.status, 0) << a.log();
        EXPECT_TRUE(b.wait_log("session closed, quitting")) << b.log();
        EXPECT_TRUE(a.log_has(done_to(b))) << a.log();
        EXPECT_EQ(b.stop(SIGTERM).status, 0);
        EXPECT_TRUE(b.outbound_files(".srf").empty());
        EXPECT_TRUE(b.outbound_files(".rsp").empty());
        file_map got = files_in(a.path("in"));
        // The two inbounds are merged so that callers need not know whether the link has a
        // password. On equal names the copy from in-insecure wins.
        for (auto& [name, content] : files_in(a.path("in-insecure"))) got[name] = content;
        return got;
    }

    static std::string notice(const std::vector<std::string>& lines)
    {
        std::string text = "Your file request could not be served in full:\r\n\r\n";
        for (const std::string& l : lines) text += l + "\r\n";
        return text;
    }

    node a{"2:5020/1@fidonet", "Node A"};
    node b{"2:5020/2@fidonet", "Node B"};
};

TEST_F(FreqProcessor, NamesWildcardsAndMagicNamesAreServed)
{
    put("pub/README.TXT", "read me\n");
    put("pub/one.zip", "zip one\n");
    put("pub/TWO.ZIP", "zip two\n");
    put("pub/three.arj", "not a zip\n");
    put("pub/nodelist.123", "the nodelist\n");
    put("private/nodediff.txt", "the diff\n");
    put("pub/old.bak", "never served\n");
    configure();
    // Names match without regard to case and arrive spelled as on disk, so readme.txt yields
    // README.TXT and *.zip also finds TWO.ZIP. The magic name brings nodediff.txt out of the
    // hidden directory, and *.bak is reported as not found although old.bak exists, because of the
    // never rule.
    file_map got = request("readme.txt\r\n*.zip\r\nnodelist\r\n*.bak\r\n");
    EXPECT_EQ(got, (file_map{{"README.TXT", "read me\n"},
                             {"one.zip", "zip one\n"},
                             {"TWO.ZIP", "zip two\n"},
                             {"nodelist.123", "the nodelist\n"},
                             {"nodediff.txt", "the diff\n"},
                             {"FREQ.TXT", notice({"*.bak: not found"})}}));
    EXPECT_TRUE(file_exists(b.path("pub/README.TXT"))) << "served files stay in place";
    for (auto& copies : std::filesystem::directory_iterator(b.path("cache/out")))
        EXPECT_TRUE(std::filesystem::is_empty(copies.path()))
            << "the request's own copies are gone after the session: " << copies.path();
}

TEST_F(FreqProcessor, ProtectedMagicNameWantsItsPassword)
{
    put("private/secret.txt", "the secret\n");
    configure();
    EXPECT_EQ(request("SECRET\r\n"),
              (file_map{{"FREQ.TXT", notice({"SECRET: wrong or missing password"})}}));
    // The notice repeats the name as typed but leaves out the password that came with it.
    EXPECT_EQ(request("secret !wrong\r\n"),
              (file_map{{"FREQ.TXT", notice({"secret: wrong or missing password"})}}));
    EXPECT_EQ(request("secret.txt\r\n"), (file_map{{"FREQ.TXT", notice({"secret.txt: not found"})}}))
        << "a hidden directory is not searched by name";
    // Neither name nor password depends on case: Secret !sesame fits the configured SECRET
    // !Sesame.
    EXPECT_EQ(request("Secret !sesame\r\n"), (file_map{{"secret.txt", "the secret\n"}}));
    EXPECT_FALSE(b.log_has("sesame")) << b.log();
    EXPECT_FALSE(b.log_has("wrong")) << b.log();
}

TEST_F(FreqProcessor, FileListAndUpdateRequests)
{
    put("pub/old.zip", "old\n", jan2);
    put("pub/new.zip", "newer\n", mar1);
    put("pub/skip.bak", "never listed\n");
    put("private/nodediff.txt", "hidden, not listed\n");
    configure();
    // The moment is one day after jan2, so old.zip (2 January) fails the + request for something
    // newer, while new.zip (1 March) passes it and fails the - request for something older.
    std::string t = std::to_string(jan2 + 86400);
    file_map got = request("FILES\r\nold.zip +" + t + "\r\nnew.zip +" + t + "\r\nnew.zip -" + t + "\r\n");
    // Names are sorted, sizes are in bytes ("newer" and its newline make 6), and skip.bak, the
    // hidden directory and the password-protected SECRET are all absent.
    std::string list = "Files available for request\r\n"
                       "\r\npub\r\n\r\n"
                       "new.zip                             6  2024-03-01\r\n"
                       "old.zip                             4  2024-01-02\r\n"
                       "\r\nMagic names\r\n\r\nNODELIST\r\n";
    EXPECT_EQ(got, (file_map{{"FILES.TXT", list},
                             {"new.zip", "newer\n"},
                             {"FREQ.TXT", notice({"old.zip: no newer file", "new.zip: no older file"})}}));
    // A second request is answered from the cached list; a new file changes it.
    EXPECT_EQ(request("files\r\n")["FILES.TXT"], list);
    // The new file is dated jan2, older than the list already in the cache, so comparing the
    // file's own time with the list's would not reveal the change.
    put("pub/added.txt", "added\n", jan2);
    std::string grown = list;
    grown.insert(grown.find("new.zip"), "added.txt                           6  2024-01-02\r\n");
    EXPECT_EQ(request("FILES\r\n"), (file_map{{"FILES.TXT", grown}}));
}

TEST_F(FreqProcessor, NothingOutsideThePublicDirectoriesIsServed)
{
    put("pub/fine.txt", "fine\n");
    put("private/secret.txt", "the secret\n");
    put("outside.txt", "outside\n");
    // The links are asserted to exist, since a missing one would also be answered with "not found"
    // and the test would prove nothing.
    ASSERT_EQ(::symlink("/etc/passwd", b.path("pub/passwd").c_str()), 0);
    ASSERT_EQ(::symlink(b.path("outside.txt").c_str(), b.path("pub/out.txt").c_str()), 0);
    ASSERT_EQ(::symlink("../private/secret.txt", b.path("pub/uncover.txt").c_str()), 0);
    ASSERT_EQ(::symlink("fine.txt", b.path("pub/alias.txt").c_str()), 0);
    // Opening a pipe without a writer can block and /dev/zero never ends, so trying to serve
    // either could hang the session.
    ASSERT_EQ(::mkfifo(b.path("pub/pipe").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", b.path("pub/zero").c_str()), 0);
    configure();
    file_map got = request("../../etc/passwd\r\n/etc/passwd\r\n../outside.txt\r\npasswd\r\n"
                           "out.txt\r\nuncover.txt\r\npipe\r\nzero\r\nalias.txt\r\n");
    EXPECT_EQ(got, (file_map{{"fine.txt", "fine\n"},
                             {"FREQ.TXT", notice({"../../etc/passwd: not found",
                                                  "/etc/passwd: not found",
                                                  "../outside.txt: not found", "passwd: not found",
                                                  "out.txt: not found", "uncover.txt: not found",
                                                  "pipe: not found", "zero: not found"})}}))
        << "a link within the public directories is served as its target";
}

class FreqLimits : public FreqProcessor {
protected:
    void SetUp() override { link_nodes("-"); }
};

TEST_F(FreqLimits, EachLimitStopsTheRequest)
{
    put("pub/a.txt", std::string(1000, 'a'));
    put("pub/b.txt", std::string(1000, 'b'));
    // Files are taken in name order: a.txt and b.txt make 2000 bytes, and c.txt would bring the
    // total to 22000. That is over 2500 bytes, and at 14400 bytes a second about 1.5 seconds, over
    // the limit of 1; it is also the third file where 2 are allowed. The last case lets all three
    // through, which shows that the protected limit of 1 file is not applied.
    put("pub/c.txt", std::string(20000, 'c'));
    struct limit_case {
        const char* limits;
        file_map got;
    };
    // The link's rate is 115200 bits a second: 14400 bytes a second.
    const limit_case cases[] = {
        {"limit unprotected files 2\n",
         {{"a.txt", std::string(1000, 'a')}, {"b.txt", std::string(1000, 'b')},
          {"FREQ.TXT", notice({"*.txt: over the limit of 2 files"})}}},
        {"limit unprotected bytes 2500\n",
         {{"a.txt", std::string(1000, 'a')}, {"b.txt", std::string(1000, 'b')},
          {"FREQ.TXT", notice({"*.txt: over the limit of 2500 bytes"})}}},
        {"limit unprotected time 1s\n",
         {{"a.txt", std::string(1000, 'a')}, {"b.txt", std::string(1000, 'b')},
          {"FREQ.TXT", notice({"*.txt: over the limit of 1 seconds at 14400 bytes a second"})}}},
        {"limit protected files 1\nlimit unprotected files 5 bytes 1M time 1h\n",
         {{"a.txt", std::string(1000, 'a')}, {"b.txt", std::string(1000, 'b')},
          {"c.txt", std::string(20000, 'c')}}},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.limits);
        configure(c.limits);
        EXPECT_EQ(request("*.txt\r\n"), c.got);
    }
}

}  // namespace
}  // namespace vornd::e2e
