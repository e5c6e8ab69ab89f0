// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/temp_tree.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vornd::test {

// Creates a uniquely named directory, resolves relative names against it and deletes the whole
// tree on destruction. An unset or empty TMPDIR falls back to /tmp, and mkdtemp replaces the X's
// of the template in place, so the string then holds the real root. A failure throws, so a
// constructed object has its directory.
temp_tree::temp_tree() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/vornd-test-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    root_ = templ;
}

temp_tree::~temp_tree() {
    // With an error_code, remove_all reports filesystem errors there instead of throwing out of
    // the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::string temp_tree::path(const std::string& rel) const { return root_ + "/" + rel; }

std::string temp_tree::write(const std::string& rel, const std::string& content) const {
    std::string p = path(rel);
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return p;
}

std::string temp_tree::mkdir(const std::string& rel) const {
    std::string p = path(rel);
    fs::create_directories(p);
    return p;
}

bool temp_tree::exists(const std::string& rel) const { return fs::exists(path(rel)); }

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace vornd::test
