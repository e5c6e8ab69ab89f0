// SPDX-License-Identifier: GPL-2.0-or-later
#include "freq/servable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "freq_fixture.h"

namespace vornd::freq {
namespace {

using Servable = FreqTree;

TEST_F(Servable, ServesRegularFilesAndLinksThatStayInside)
{
    put("pub/a.zip", "abc", 1704153600);
    put("hidden/h.txt", "hidden");
    put("pub/b.txt", "bee");
    ASSERT_EQ(::symlink("a.zip", tree.path("pub/alias.zip").c_str()), 0);
    // This link leads from the hidden directory to the searched one, the opposite way to the link
    // uncover in the next test.
    ASSERT_EQ(::symlink(tree.path("pub/b.txt").c_str(), tree.path("hidden/from-hidden").c_str()), 0);
    freq_config cfg = load();

    auto a = check_servable(cfg, 0, "a.zip");
    ASSERT_TRUE(a);
    // The returned path starts with the resolved directory path from the configuration.
    EXPECT_EQ(a->path, cfg.dirs[0].path + "/a.zip");
    EXPECT_EQ(a->size, 3u);
    EXPECT_EQ(a->mtime, 1704153600);
    auto alias = check_servable(cfg, 0, "alias.zip");
    ASSERT_TRUE(alias);
    EXPECT_EQ(alias->path, cfg.dirs[0].path + "/a.zip") << "the target, not the link, is named";
    // The second argument is the directory's position in the configuration, so 1 asks in hidden.
    auto h = check_servable(cfg, 1, "h.txt");
    ASSERT_TRUE(h) << "hidden files are servable (through magic names)";
    auto up = check_servable(cfg, 1, "from-hidden");
    ASSERT_TRUE(up) << "a hidden directory may lead to a searched one";
    EXPECT_EQ(up->path, cfg.dirs[0].path + "/b.txt");
}

TEST_F(Servable, RefusesEverythingThatLeavesThePublicFiles)
{
    put("outside.txt", "outside");
    put("hidden/secret.txt", "secret");
    put("pub/old.bak", "never");
    put("pub/sub/deeper.txt", "in a subdirectory");
    put("pub/ok.txt", "ok");
    // Each link has a harmless name, and its target decides. The links passwd and out leave the
    // public directories, uncover would open a hidden file to plain requests, deeper ends in a
    // subdirectory, and unbak leads to a name that never forbids. The link null reaches a device,
    // and dangling and loop cannot be resolved at all.
    ASSERT_EQ(::symlink("/etc/passwd", tree.path("pub/passwd").c_str()), 0);
    ASSERT_EQ(::symlink("../outside.txt", tree.path("pub/out").c_str()), 0);
    ASSERT_EQ(::symlink("../hidden/secret.txt", tree.path("pub/uncover").c_str()), 0);
    ASSERT_EQ(::symlink("sub/deeper.txt", tree.path("pub/deeper").c_str()), 0);
    ASSERT_EQ(::symlink("old.bak", tree.path("pub/unbak").c_str()), 0);
    ASSERT_EQ(::symlink("nothing", tree.path("pub/dangling").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", tree.path("pub/null").c_str()), 0);
    ASSERT_EQ(::symlink("loop", tree.path("pub/loop").c_str()), 0);
    // Opening a FIFO for reading can block until a writer comes, so it has to be refused by its
    // type.
    ASSERT_EQ(::mkfifo(tree.path("pub/fifo").c_str(), 0600), 0);
    put("pub/with blank", "blank");
    freq_config cfg = load("never *.bak\n");
    // The first names try to reach past the directory itself, by a path, a dot name or an empty
    // name, even where the file exists, as sub/deeper.txt does.
    for (const char* name : {"../outside.txt", "/etc/passwd", "..", ".", "", "sub", "sub/deeper.txt",
                             "passwd", "out", "uncover", "deeper", "old.bak", "unbak", "dangling",
                             "null", "loop", "fifo", "with blank", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(check_servable(cfg, 0, name));
    }
    // Only directories 0 and 1 exist; a number beyond them must give no file and not read past the
    // end of the list.
    EXPECT_FALSE(check_servable(cfg, 7, "ok.txt")) << "no such directory";
    // Shows that the refusals above are due to the names and not to a configuration that serves
    // nothing.
    EXPECT_TRUE(check_servable(cfg, 0, "ok.txt"));
}

TEST_F(Servable, ListableNamesFitOnAResponseLine)
{
    EXPECT_TRUE(listable_name("NODELIST.Z99"));
    // Bytes above 0x7f are allowed, so names in UTF-8 can be listed.
    EXPECT_TRUE(listable_name("\xc3\xa9t\xc3\xa9.txt"));
    // A blank or line end would break up a response line, and a slash would name something outside
    // the directory itself.
    for (const char* name : {"", ".", "..", "a b", "a\tb", "a\nb", "a/b", "\x7f"})
        EXPECT_FALSE(listable_name(name)) << name;
}

}  // namespace
}  // namespace vornd::freq
