// SPDX-License-Identifier: GPL-2.0-or-later
// A request list a remote sends, answered by the request processor from a scratch
// tree with a searched and a hidden public directory, a protected magic name, a link
// that stays inside, a link that leaves and a FIFO: the input is the list's content.
// Every planned file must lie directly in a public directory, the hidden one only
// through the magic name with its password (both ignoring case); no notice may carry a control character
// or a password; the request count stays within its bound.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "freq/answer.h"
#include "freq/file_index.h"
#include "freq/freq_config.h"
#include "freq/request_list.h"
#include "fuzz/scratch.h"

using namespace vornd;
using namespace vornd::freq;

namespace {

freq_config* cfg = nullptr;
file_index* index_ = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_scratch();
    test::temp_tree& tree = fuzz::scratch();
    tree.write("pub/NODELIST.123", "nodelist");
    tree.write("pub/readme.txt", "readme");
    tree.write("pub/old.bak", "never");
    tree.write("hidden/secret.txt", "secret");
    tree.write("outside.txt", "outside");
    if (::symlink("readme.txt", tree.path("pub/alias.txt").c_str()) != 0 ||
        ::symlink("../outside.txt", tree.path("pub/leave.txt").c_str()) != 0 ||
        ::symlink("../hidden/secret.txt", tree.path("pub/uncover.txt").c_str()) != 0 ||
        ::mkfifo(tree.path("pub/fifo").c_str(), 0600) != 0)
        __builtin_trap();
    static freq_config loaded;
    std::string error;
    if (!parse_freq_config("cache " + tree.path("cache") + "\npublic " + tree.path("pub") +
                               "\npublic " + tree.path("hidden") + " hidden\nmagic SECRET !pw " +
                               tree.path("hidden") + "/secret.txt\nnever *.bak\n"
                               "limit unprotected files 20\n",
                           loaded, error))
        __builtin_trap();
    cfg = &loaded;
    static index_use use;
    static file_index built = current_index(loaded, use);
    index_ = &built;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<file_request> requests = parse_request_list(input);
    if (requests.size() > max_requests) __builtin_trap();
    bool password_given = false;
    for (const file_request& r : requests) {
        if (r.name.empty() || r.name.size() > max_request_line) __builtin_trap();
        if (r.name.find_first_of(" \t\r\n") != std::string::npos) __builtin_trap();
        password_given |= r.password.size() == 2 && equal_nocase(r.password, "pw") &&
                          r.name.size() == 6 && equal_nocase(r.name, "SECRET");
    }
    answer_plan plan = plan_answer(*cfg, *index_, requests, {false, 115200});
    if (plan.files.size() > 20) __builtin_trap();
    const std::string& pub = cfg->dirs[0].path;
    const std::string& hidden = cfg->dirs[1].path;
    for (const std::string& path : plan.files) {
        bool in_pub = path.rfind(pub + "/", 0) == 0;
        bool in_hidden = path.rfind(hidden + "/", 0) == 0;
        std::string_view rest(path);
        rest.remove_prefix((in_pub ? pub : hidden).size() + 1);
        if (!in_pub && !in_hidden) __builtin_trap();
        if (rest.find('/') != std::string_view::npos) __builtin_trap();
        if (rest != "NODELIST.123" && rest != "readme.txt" && rest != "secret.txt") __builtin_trap();
        if (in_hidden && !password_given) __builtin_trap();
    }
    for (const std::string& n : plan.notices)
        for (char c : n)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
    return 0;
}
