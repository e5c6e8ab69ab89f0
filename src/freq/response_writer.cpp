// SPDX-License-Identifier: GPL-2.0-or-later
#include "freq/response_writer.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "host/files.h"

namespace vornd::freq {
namespace {

// Builds the response list in memory and writes it after the copies it names. write_response puts
// down the public files, then lets write_copies make a fresh directory and add a line for each
// copy that succeeded. Messages come from errno through failure, which must therefore be called
// straight after the call that failed. sweep_copies works apart from this, emptying and removing
// directories left by earlier runs.
std::string out_dir(const freq_config& cfg) { return cfg.cache_dir + "/out"; }

std::string failure(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// A copy of the cached file list for this request: a second name of the same file,
// so that a later list does not change it; a written copy where links cannot be made.
bool copy_files_list(const std::string& from, const std::string& to)
{
    // Both names share one file, so the copy stays as it is only while the cached list is replaced
    // by a rename and not rewritten in place. Linking fails when the two lie on different file
    // systems, and the text is then copied.
    if (::link(from.c_str(), to.c_str()) == 0) return true;
    std::string text;
    unique_file in = open_stream(from, "r");
    if (!in) return false;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in.get())) > 0) text.append(buf, n);
    unique_fd out = create_new_file(to, O_WRONLY, 0640);
    return out && write_all(out.get(), text);
}

bool write_copies(const freq_config& cfg, const answer_plan& plan, std::string& lines,
                  std::string& error)
{
    if (make_path(out_dir(cfg)) != 0) {
        error = failure(out_dir(cfg));
        return false;
    }
    // mkdtemp replaces the X's in this string itself, so afterwards `dir` holds the real name.
    std::string dir = out_dir(cfg) + "/XXXXXX";
    if (!::mkdtemp(dir.data())) {
        error = failure(out_dir(cfg));
        return false;
    }
    ::chmod(dir.c_str(), 0750);
    // A failed copy does not stop the other one. When both fail, `error` tells of the notice, the
    // later of the two.
    bool ok = true;
    if (plan.files_list) {
        std::string copy = dir + "/FILES.TXT";
        if (copy_files_list(*plan.files_list, copy)) lines += "-" + copy + "\n";
        else {
            error = failure(copy);
            ok = false;
        }
    }
    if (!plan.notices.empty()) {
        std::string notice = dir + "/FREQ.TXT";
        unique_fd fd = create_new_file(notice, O_WRONLY, 0640);
        if (fd && write_all(fd.get(), notice_text(plan.notices))) lines += "-" + notice + "\n";
        else {
            error = failure(notice);
            ok = false;
        }
    }
    return ok;
}

void remove_tree_of_files(const std::string& dir)
{
    // Goes one level deep: unlink does not remove a subdirectory, and rmdir then leaves the whole
    // directory standing. Removing a linked file list takes away only this name, not the cached
    // file.
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                ::unlink((dir + "/" + e->d_name).c_str());
        ::closedir(d);
    }
    ::rmdir(dir.c_str());
}

}  // namespace

bool write_response(const freq_config& cfg, const answer_plan& plan,
                    const std::string& response_path, std::string& error)
{
    std::string lines;
    for (const std::string& f : plan.files) lines += "+" + f + "\n";
    bool ok = true;
    // With neither a file list nor notices, no directory is made.
    if (plan.files_list || !plan.notices.empty()) ok = write_copies(cfg, plan, lines, error);
    // O_TRUNC empties a list already there, and O_NOFOLLOW makes the open fail when the path's
    // last part is a symbolic link.
    unique_fd fd(::open(response_path.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640));
    // Done even when a copy failed, so the public files are still answered; a failure here
    // replaces the copy's message.
    if (!fd || !write_all(fd.get(), lines)) {
        error = failure(response_path);
        return false;
    }
    return ok;
}

void sweep_copies(const freq_config& cfg, std::time_t before)
{
    std::string top = out_dir(cfg);
    DIR* d = ::opendir(top.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        // Passes over "." and ".." along with all other names that start with a dot.
        if (e->d_name[0] == '.') continue;
        std::string dir = top + "/" + e->d_name;
        // lstat looks at the entry itself, so a symbolic link to a directory is not taken for one
        // and its target is not emptied. A directory's time changes when entries are added or
        // removed; one exactly at `before` stays.
        struct stat st;
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_mtime < before)
            remove_tree_of_files(dir);
    }
    ::closedir(d);
}

}  // namespace vornd::freq
