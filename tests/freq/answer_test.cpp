// SPDX-License-Identifier: GPL-2.0-or-later
#include "freq/answer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "freq/response_writer.h"
#include "freq_fixture.h"
#include "support/temp_tree.h"

namespace vornd::freq {
namespace {

// Plans answers to request lists over a scratch tree, compares the planned files, notices and byte
// total, and then checks what is written to disk for a plan. A test puts its files first, because
// plan() builds the index at the moment it is called. The configuration from load() goes through
// current_index and plan_answer, and the resulting plan goes on to write_response. Expected paths
// are built on the directory paths held in the configuration, in the order load() lists them: the
// searched directory, then the hidden one.
class Answer : public FreqTree {
protected:
    answer_plan plan(const freq_config& cfg, const std::string& list, bool protect = false)
    {
        index_use use;
        file_index index = current_index(cfg, use);
        return plan_answer(cfg, index, parse_request_list(list), {protect, 115200});
    }

    // Parsing resolves links in a public directory's path, so the expected path is taken from a
    // parsed configuration; tree.path() could differ if the scratch tree lies behind a link.
    std::string pub(const std::string& name) { return load().dirs[0].path + "/" + name; }
    std::string hidden(const std::string& name) { return load().dirs[1].path + "/" + name; }
};

TEST_F(Answer, EachFileOnceInRequestOrder)
{
    put("pub/b.zip", "b");
    put("pub/A.ZIP", "a");
    put("pub/readme", "r");
    freq_config cfg = load();
    // README finds readme because case is ignored, and the mask adds A.ZIP before b.zip in index
    // order. The b.zip line then adds neither a second copy nor a notice, which leaves three files
    // of one byte each.
    answer_plan p = plan(cfg, "README\n*.zip\nb.zip\nmissing.txt\n");
    EXPECT_EQ(p.files, (std::vector<std::string>{pub("readme"), pub("A.ZIP"), pub("b.zip")}));
    EXPECT_EQ(p.notices, (std::vector<std::string>{"missing.txt: not found"}));
    EXPECT_EQ(p.bytes, 3u);
}

TEST_F(Answer, MagicNamesAndTheirPasswords)
{
    put("pub/nodelist.001", "n1");
    put("pub/nodelist.002", "n2");
    put("hidden/points.txt", "pts");
    freq_config cfg = load("magic NODELIST " + tree.path("pub") + "/nodelist.*\n"
                           "magic POINTS !Open-Sesame " + tree.path("hidden") + "/points.txt\n");
    // The NUL is appended as a character because a C string literal would end there. That name
    // must not be cut to POINTS, which would be served with this password; it is reported with a
    // question mark in place of the NUL. The two points lines without the right password give a
    // notice each, the password matches in any case, and points.txt is not found by its own name
    // because its directory is hidden.
    answer_plan p = plan(cfg, "nodelist\npoints\npoints !wrong\nPOINTS !open-sesame\npoints.txt\n"
                                  + std::string("POINTS") + '\0' + "x !open-sesame\n");
    EXPECT_EQ(p.files,
              (std::vector<std::string>{pub("nodelist.001"), pub("nodelist.002"), hidden("points.txt")}));
    EXPECT_EQ(p.notices, (std::vector<std::string>{"points: wrong or missing password",
                                                   "points: wrong or missing password",
                                                   "points.txt: not found",
                                                   "POINTS?x: not found"}));
    for (const std::string& n : p.notices) EXPECT_EQ(n.find("wrong !"), std::string::npos);
}

TEST_F(Answer, UpdateRequestsTakeOnlyFilesOfTheirTime)
{
    put("pub/old.zip", "o", 1000);
    put("pub/new.zip", "n", 3000);
    freq_config cfg = load();
    // A plus asks for files newer than the time, a minus for older ones. Only new.zip (3000)
    // passes +2000. The last line shows that the bound itself is excluded: old.zip has time 1000
    // and is not older than 1000.
    answer_plan p = plan(cfg, "*.zip +2000\nold.zip +2000\nnew.zip -2000\n*.zip -1000\n");
    EXPECT_EQ(p.files, (std::vector<std::string>{pub("new.zip")}));
    EXPECT_EQ(p.notices, (std::vector<std::string>{"old.zip: no newer file", "new.zip: no older file",
                                                   "*.zip: no older file"}));
}

TEST_F(Answer, LimitsFollowTheSessionsKindAndCountTheFileList)
{
    put("pub/a", "1234");
    put("pub/b", "5678");
    freq_config cfg = load("limit unprotected files 1\nlimit protected bytes 6\n");
    // The 6 byte limit belongs to protected sessions, so b is refused here for the file count
    // alone.
    answer_plan unprotected = plan(cfg, "a\nb\n");
    EXPECT_EQ(unprotected.files, (std::vector<std::string>{pub("a")}));
    EXPECT_EQ(unprotected.notices, (std::vector<std::string>{"b: over the limit of 1 files"}));
    // The file list is longer than 6 bytes and is refused, but uses up nothing: a still fits with
    // its 4 bytes, and b would bring the total to 8.
    answer_plan protect = plan(cfg, "FILES\na\nb\n", true);
    EXPECT_FALSE(protect.files_list);
    EXPECT_EQ(protect.files, (std::vector<std::string>{pub("a")}));
    EXPECT_EQ(protect.notices, (std::vector<std::string>{"FILES: over the limit of 6 bytes",
                                                         "b: over the limit of 6 bytes"}));
}

TEST_F(Answer, TheResponseListNamesFilesAndTheRequestsOwnCopies)
{
    put("pub/a.txt", "a");
    freq_config cfg = load();
    answer_plan p = plan(cfg, "a.txt\nFILES\nnone\n");
    // Must stop the test on failure, since files_list is dereferenced below.
    ASSERT_TRUE(p.files_list);
    std::string error;
    ASSERT_TRUE(write_response(cfg, p, tree.path("out.rsp"), error)) << error;
    std::string rsp = test::read_file(tree.path("out.rsp"));
    // The name of the copies' directory is not known beforehand, so it is read from the first line
    // that starts with a minus; adding 2 skips the line end and the minus. Plus lines name public
    // files, minus lines the copies made for this response.
    std::string copies = rsp.substr(rsp.find("\n-") + 2);
    std::string dir = copies.substr(0, copies.find("/FILES.TXT"));
    EXPECT_EQ(rsp, "+" + pub("a.txt") + "\n-" + dir + "/FILES.TXT\n-" + dir + "/FREQ.TXT\n");
    EXPECT_EQ(dir.rfind(tree.path("cache/out/"), 0), 0u) << dir;
    EXPECT_EQ(test::read_file(dir + "/FILES.TXT"), test::read_file(*p.files_list));
    EXPECT_EQ(test::read_file(dir + "/FREQ.TXT"),
              "Your file request could not be served in full:\r\n\r\nnone: not found\r\n");

    // A plan with nothing in it still succeeds and gives a response list without lines.
    answer_plan nothing;
    ASSERT_TRUE(write_response(cfg, nothing, tree.path("empty.rsp"), error)) << error;
    EXPECT_EQ(test::read_file(tree.path("empty.rsp")), "");

    // The second argument is the time before which copies count as old. Moving it an hour back or
    // ahead tests both outcomes without waiting or changing file times.
    sweep_copies(cfg, std::time(nullptr) - 3600);
    EXPECT_TRUE(test::read_file(dir + "/FREQ.TXT").size() > 0) << "recent copies stay";
    sweep_copies(cfg, std::time(nullptr) + 3600);
    EXPECT_FALSE(std::filesystem::exists(dir)) << "old copies go";
}

TEST_F(Answer, AResponseListIsNotWrittenThroughALink)
{
    tree.write("target", "kept");
    ASSERT_EQ(::symlink(tree.path("target").c_str(), tree.path("link.rsp").c_str()), 0);
    std::string error;
    // Writing has to fail as a whole: following the link would overwrite the target's content.
    EXPECT_FALSE(write_response(load(), {}, tree.path("link.rsp"), error));
    EXPECT_EQ(test::read_file(tree.path("target")), "kept");
}

}  // namespace
}  // namespace vornd::freq
