// SPDX-License-Identifier: GPL-2.0-or-later
// A scratch tree for the request processor's tests: a searched directory "pub", a
// hidden one "hidden", a cache directory, and the configuration read from lines
// added to those three.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>

#include "freq/freq_config.h"
#include "support/temp_tree.h"

namespace vornd::freq {

class FreqTree : public testing::Test {
protected:
    FreqTree()
    {
        tree.mkdir("pub");
        tree.mkdir("hidden");
    }

    // A file with a modification time of its own (default 2024-01-02 UTC).
    std::string put(const std::string& rel, const std::string& content,
                    std::time_t when = 1704153600)
    {
        std::string path = tree.write(rel, content);
        utimbuf times{when, when};
        ::utime(path.c_str(), &times);
        return path;
    }

    // Sets the directory's times back, as if it had not changed for a while.
    void settle(const std::string& rel)
    {
        utimbuf times{1704153600, 1704153600};
        ::utime(tree.path(rel).c_str(), &times);
    }

    freq_config load(const std::string& extra = "")
    {
        freq_config cfg;
        std::string error;
        std::string text = "cache " + tree.path("cache") + "\npublic " + tree.path("pub") +
                           "\npublic " + tree.path("hidden") + " hidden\n" + extra;
        EXPECT_TRUE(parse_freq_config(text, cfg, error)) << error;
        return cfg;
    }

    test::temp_tree tree;
};

}  // namespace vornd::freq
