// SPDX-License-Identifier: GPL-2.0-or-later
#include "freq/file_index.h"

#include <gtest/gtest.h>

#include "freq/files_list.h"
#include "freq_fixture.h"
#include "support/temp_tree.h"

namespace vornd::freq {
namespace {

// Builds the index of the public directories, reuses it and damages it, checking which names it
// holds and how much had to be listed again. current_index returns the index and reports through
// index_use how many directories it listed and whether it saved the result. Directories changed a
// moment ago are listed again, so a test of reuse must call settle() after its last put() and
// before the first current_index(). The file list is made from the same index and lives beside it
// in the cache.
class FileIndex : public FreqTree {
protected:
    // Keeps the index's own order, so comparing the result also checks the sorting. The number dir
    // must be that of an existing directory: 0 is pub, 1 is hidden.
    std::vector<std::string> names(const file_index& index, std::size_t dir)
    {
        std::vector<std::string> out;
        for (const indexed_file& f : index.dirs[dir].files) out.push_back(f.name);
        return out;
    }
};

TEST_F(FileIndex, ListsServableFilesSortedIgnoringCase)
{
    put("pub/b.zip", "bb");
    put("pub/A.txt", "a");
    put("pub/c.bak", "never");
    put("pub/sub/inner.txt", "not listed");
    put("hidden/h.txt", "h");
    // This link leaves the public directories and must not be listed, while link.zip stays inside
    // and is listed under its own name.
    ASSERT_EQ(::symlink("/etc/passwd", tree.path("pub/passwd").c_str()), 0);
    ASSERT_EQ(::symlink("b.zip", tree.path("pub/link.zip").c_str()), 0);
    freq_config cfg = load("never *.bak\n");
    index_use use;
    file_index index = current_index(cfg, use);
    EXPECT_EQ(names(index, 0), (std::vector<std::string>{"A.txt", "b.zip", "link.zip"}));
    // Entry 2 is link.zip. Its size is that of "bb", not the 5 bytes of the link's text.
    EXPECT_EQ(index.dirs[0].files[2].size, 2u) << "a link is listed with its target's size";
    EXPECT_EQ(names(index, 1), (std::vector<std::string>{"h.txt"}));
    EXPECT_EQ(use.listed, 2u);
    EXPECT_TRUE(use.saved);
}

TEST_F(FileIndex, IsKeptUntilADirectoryChanges)
{
    put("pub/a.txt", "a");
    put("hidden/h.txt", "h");
    // Creating a file sets its directory's modification time to now, so the times are set back
    // only after both files exist.
    settle("pub");
    settle("hidden");
    freq_config cfg = load();
    index_use first;
    current_index(cfg, first);
    EXPECT_EQ(first.listed, 2u);

    index_use again;
    file_index kept = current_index(cfg, again);
    // Nothing was listed, so there is nothing new to save either.
    EXPECT_EQ(again.listed, 0u);
    EXPECT_FALSE(again.saved);
    EXPECT_EQ(names(kept, 0), (std::vector<std::string>{"a.txt"}));

    // The new entry changes the time of pub but not of hidden, which is why one directory is
    // listed and not two.
    put("pub/b.txt", "b");
    index_use changed;
    file_index grown = current_index(cfg, changed);
    EXPECT_EQ(changed.listed, 1u) << "only the changed directory is listed again";
    EXPECT_EQ(names(grown, 0), (std::vector<std::string>{"a.txt", "b.txt"}));

    index_use other_config;
    // The patterns of never decide which names enter the index, so listings made under other
    // patterns cannot be reused even though no directory changed.
    current_index(load("never *.tmp\n"), other_config);
    EXPECT_EQ(other_config.listed, 2u) << "a changed configuration lists everything";
}

TEST_F(FileIndex, ADirectoryChangedJustNowIsListedAgain)
{
    put("pub/a.txt", "a");
    freq_config cfg = load();
    index_use first, second;
    current_index(cfg, first);
    current_index(cfg, second);
    EXPECT_GE(second.listed, 1u) << "a change in the same instant would not show";
}

TEST_F(FileIndex, ABrokenCacheIsRebuilt)
{
    put("pub/a.txt", "a");
    settle("pub");
    settle("hidden");
    freq_config cfg = load();
    index_use first;
    current_index(cfg, first);
    std::string saved = test::read_file(index_path(cfg));
    // The four cases are an index that lost its last four bytes, a file that is no index, an empty
    // file, and an f line with a letter in its first field. load_index must refuse each of them,
    // and current_index must then list both directories.
    for (const std::string& broken :
         {saved.substr(0, saved.size() - 4), std::string("junk\n"), std::string(),
          saved.substr(0, saved.find("f ")) + "f x 1 a.txt\nend\n"}) {
        // Replaces the index that the previous round rebuilt. Only the cache is touched, so both
        // directories stay settled and the count of 2 comes from the refused index alone.
        tree.write("cache/index", broken);
        file_index ignored;
        EXPECT_FALSE(load_index(index_path(cfg), ignored));
        index_use use;
        file_index rebuilt = current_index(cfg, use);
        EXPECT_EQ(use.listed, 2u);
        EXPECT_EQ(names(rebuilt, 0), (std::vector<std::string>{"a.txt"}));
    }
}

TEST_F(FileIndex, WithoutACacheDirectoryItIsBuiltInMemory)
{
    put("pub/a.txt", "a");
    // A plain file in this place keeps the directory from being created even for root, whom
    // permissions would not stop.
    tree.write("cache", "a file where the directory should be");
    freq_config cfg = load();
    index_use use;
    file_index index = current_index(cfg, use);
    EXPECT_FALSE(use.saved);
    EXPECT_EQ(names(index, 0), (std::vector<std::string>{"a.txt"}));
}

TEST_F(FileIndex, TheFileListShowsSearchedDirectoriesAndOpenMagicNames)
{
    put("pub/a.txt", "abc", 1704153600);
    put("pub/a-rather-long-file-name-indeed.zip", "x", 1709251200);
    put("hidden/h.txt", "hidden");
    freq_config cfg = load("magic OPEN " + tree.path("pub") + "/a.txt\n"
                           "magic CLOSED !pw " + tree.path("hidden") + "/h.txt\n");
    index_use use;
    file_index index = current_index(cfg, use);
    // The list is headed by the last part of the directory's path only, so the expected text needs
    // just that.
    std::string dir = cfg.dirs[0].path.substr(cfg.dirs[0].path.rfind('/') + 1);
    // A name too long for its column pushes the size to the right and is not cut. Neither h.txt,
    // from the hidden directory, nor CLOSED, which needs a password, may appear.
    EXPECT_EQ(files_list_text(cfg, index),
              "Files available for request\r\n\r\n" + dir + "\r\n\r\n"
              "a-rather-long-file-name-indeed.zip            1  2024-03-01\r\n"
              "a.txt                               3  2024-01-02\r\n"
              "\r\nMagic names\r\n\r\nOPEN\r\n");
    auto cached = cached_files_list(cfg, index);
    ASSERT_TRUE(cached);
    EXPECT_EQ(test::read_file(*cached), files_list_text(cfg, index));
    // A new file in pub makes the next current_index build a new index. The cached list must go
    // with the old one, or it would go on being sent without b.txt.
    put("pub/b.txt", "b");
    index_use changed;
    current_index(cfg, changed);
    EXPECT_FALSE(tree.exists("cache/FILES.TXT")) << "a new index drops the old list";
}

}  // namespace
}  // namespace vornd::freq
