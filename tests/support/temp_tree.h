// SPDX-License-Identifier: GPL-2.0-or-later
// A scratch directory for one test: made fresh under $TMPDIR, removed with all it
// holds when the fixture ends. Helpers write and read whole files inside it.
#pragma once
#include <string>

namespace vornd::test {

class temp_tree {
public:
    temp_tree();
    ~temp_tree();
    temp_tree(const temp_tree&) = delete;
    temp_tree& operator=(const temp_tree&) = delete;

    const std::string& root() const { return root_; }
    // root()/rel; parent directories of a written file are made as needed.
    std::string path(const std::string& rel) const;
    std::string write(const std::string& rel, const std::string& content) const;
    std::string mkdir(const std::string& rel) const;
    bool exists(const std::string& rel) const;

private:
    std::string root_;
};

std::string read_file(const std::string& path);

}  // namespace vornd::test
