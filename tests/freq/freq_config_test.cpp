// SPDX-License-Identifier: GPL-2.0-or-later
#include "freq/freq_config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "freq_fixture.h"

namespace vornd::freq {
namespace {

using FreqConfig = FreqTree;

TEST_F(FreqConfig, ReadsEveryKeyword)
{
    // The text after the # must not become a third file of NODELIST.
    freq_config cfg = load("magic NODELIST " + tree.path("pub") + "/NODELIST.* " +
                           tree.path("hidden") + "/diff.txt   # comment\n"
                           "magic SECRET !Pw " + tree.path("hidden") + "/s.txt\n"
                           "never *.bak .*\n"
                           "limit protected files 5 bytes 2M time 1h\n"
                           "limit unprotected bytes 10k\n");
    ASSERT_EQ(cfg.dirs.size(), 2u);
    EXPECT_TRUE(cfg.dirs[0].searched);
    EXPECT_FALSE(cfg.dirs[1].searched);
    ASSERT_EQ(cfg.magic.size(), 2u);
    EXPECT_EQ(cfg.magic[0].name, "NODELIST");
    EXPECT_EQ(cfg.magic[0].password, "");
    ASSERT_EQ(cfg.magic[0].files.size(), 2u);
    // A magic file is kept as the number of its public directory and a pattern within it:
    // pub/NODELIST.* becomes directory 0 and NODELIST.*.
    EXPECT_EQ(cfg.magic[0].files[0].dir, 0u);
    EXPECT_EQ(cfg.magic[0].files[0].pattern, "NODELIST.*");
    EXPECT_EQ(cfg.magic[0].files[1].dir, 1u);
    // The exclamation mark is dropped and the case kept, although requests match the password in
    // any case.
    EXPECT_EQ(cfg.magic[1].password, "Pw");
    EXPECT_EQ(cfg.never, (std::vector<std::string>{"*.bak", ".*"}));
    EXPECT_EQ(cfg.protected_limits.files, 5u);
    // The suffixes k and M count in steps of 1024, and 1h becomes 3600 seconds.
    EXPECT_EQ(cfg.protected_limits.bytes, 2u * 1024 * 1024);
    EXPECT_EQ(cfg.protected_limits.seconds, 3600u);
    EXPECT_EQ(cfg.unprotected_limits.bytes, 10u * 1024);
    // A limit that was not given stays empty. It must not turn into 0, which would refuse every
    // file.
    EXPECT_FALSE(cfg.unprotected_limits.files);
    EXPECT_TRUE(never_served(cfg, "OLD.BAK"));
    EXPECT_FALSE(never_served(cfg, "old.zip"));
}

TEST_F(FreqConfig, PublicDirectoriesAreResolved)
{
    ASSERT_EQ(::symlink(tree.path("pub").c_str(), tree.path("via-link").c_str()), 0);
    freq_config cfg;
    std::string error;
    // Both the link and the trailing slash have to disappear, because the paths of served files
    // start with this one.
    ASSERT_TRUE(parse_freq_config("public " + tree.path("via-link") + "/\n", cfg, error)) << error;
    // The expected path is resolved as well, since the scratch tree may itself lie behind a link.
    char real[PATH_MAX];
    ASSERT_TRUE(::realpath(tree.path("pub").c_str(), real));
    EXPECT_EQ(cfg.dirs[0].path, real);
}

TEST_F(FreqConfig, RefusesWhatItCannotServeSafely)
{
    const std::string pub = tree.path("pub");
    struct row {
        std::string text;
        const char* error;
    };
    // Each text is parsed alone, without the lines load() adds, so rows that need a public
    // directory bring their own. The directory pub/. resolves to pub and counts as a repeat; magic
    // names clash in any case, as files does with the built-in FILES. For the byte limits,
    // 99999999999999999999 does not fit in 64 bits at all, while 17179869184G is 2^34 times 2^30,
    // exactly 2^64, and would wrap to 0 if multiplied unchecked.
    const row rows[] = {
        {"public " + tree.path("nowhere") + "\n", "No such file"},
        {"public " + pub + "\npublic " + pub + "/.\n", "listed twice"},
        {"public " + pub + " secret\n", "public DIR [hidden]"},
        {"magic NAME /etc/passwd\n", "not in a public directory"},
        {"public " + pub + "\nmagic N*ME " + pub + "/a\n", "without wildcards"},
        {"public " + pub + "\nmagic files " + pub + "/a\n", "built-in"},
        {"public " + pub + "\nmagic A " + pub + "/a\nmagic a " + pub + "/b\n", "defined twice"},
        {"public " + pub + "\nmagic A !pw\n", "magic NAME"},
        {"public " + pub + "\nmagic A " + pub + "/..\n", "a path in a public directory"},
        {"limit everyone files 1\n", "limit protected|unprotected"},
        {"limit protected files\n", "limit protected|unprotected"},
        {"limit protected files 1k\n", "not a files limit"},
        {"limit protected bytes 99999999999999999999\n", "not a bytes limit"},
        {"limit protected bytes 17179869184G\n", "not a bytes limit"},
        {"limit protected speed 1\n", "not files, bytes or time"},
        {"cache two words\n", "cache DIR"},
        {"serve everything\n", "unknown keyword"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        freq_config cfg;
        std::string error;
        EXPECT_FALSE(parse_freq_config(r.text, cfg, error));
        EXPECT_NE(error.find(r.error), std::string::npos) << error;
        // The message has to start with the line number, whatever the error, so that the faulty
        // line can be found.
        EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
    }
}

TEST_F(FreqConfig, ARelativeCacheIsTakenFromTheWorkingDirectory)
{
    freq_config cfg;
    std::string error;
    ASSERT_TRUE(parse_freq_config("cache state/freq\n", cfg, error)) << error;
    // The path is made absolute while parsing, so a later change of working directory does not
    // move the cache. The directory is not created beforehand, so parsing must not depend on its
    // existence.
    EXPECT_EQ(cfg.cache_dir, std::filesystem::current_path().string() + "/state/freq");
}

TEST_F(FreqConfig, ItsTextIsItsFingerprint)
{
    // Two separate parses of the same text must agree, and one added line is enough to tell them
    // apart.
    freq_config a = load(), b = load(), c = load("never *.tmp\n");
    EXPECT_EQ(a.fingerprint, b.fingerprint);
    EXPECT_NE(a.fingerprint, c.fingerprint);
}

}  // namespace
}  // namespace vornd::freq
