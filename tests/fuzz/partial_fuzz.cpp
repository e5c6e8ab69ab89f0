// SPDX-License-Identifier: GPL-2.0-or-later
// The header lines of partial files as the receiving side reads them: the input is cut
// at "\0\0" marks into three header files (".hr", with data files of different
// lengths beside two of them) in the temporary inbound, and a line "name size time"
// for the file a session is about to receive. The session, which has one accepted
// and one busy remote address, then searches, resumes, creates, rejects and cleans
// up partial pairs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_set.h"
#include "fuzz/scratch.h"
#include "inbound/partial_headers.h"
#include "inbound/partial.h"
#include "log/log.h"
#include "runtime/threads.h"
#include "protocol/session.h"

using namespace vornd;

namespace {

config_set* cfg = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_scratch();
    create_process_locks();
    set_log_params(0, fuzz::log_level(), "", {});
    test::temp_tree& tree = fuzz::scratch();
    tree.mkdir("in");
    tree.mkdir("tmp");
    tree.mkdir("out/outbound");
    std::string conf = tree.write("main.conf",
        fuzz::config_head(tree.path("out/outbound"), tree.path("in")) +
        "temp-inbound " + tree.path("tmp") + "\n"
        "kill-dup-partial-files\n"
        "kill-old-partial-files 1d\n");
    cfg = read_config(conf);
    if (!cfg) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> parts =
        fuzz::split_input(std::string_view(reinterpret_cast<const char*>(data), size), 4);
    test::temp_tree& tree = fuzz::scratch();
    const char* bases[] = {"tmp/00000001", "tmp/0000000A", "tmp/abcdef0b"};
    const char* hr_ext[] = {".hr", ".hr", ".HR"};
    for (int i = 0; i < 3; ++i) {
        if (parts[i].empty()) continue;
        fuzz::put_file(std::string(bases[i]) + hr_ext[i], parts[i]);
        if (i < 2) fuzz::put_file(std::string(bases[i]) + ".dt", std::string(i == 0 ? 10 : 0, 'x'));
    }

    session_state s;
    s.inbound = cfg->inbound;
    s.remote_addresses = {{"fidonet", 2, 5020, 1, 0}, {"fidonet", 2, 5020, 2, 0}};
    s.accepted_count = 1;
    s.busy_count = 1;
    s.auth_state = auth_secure;

    transfer_file file;
    std::istringstream words(parts[3]);
    std::string size_word, time_word;
    words >> file.net_name >> size_word >> time_word;
    if (file.net_name.empty()) file.net_name = "file.txt";
    file.size = std::strtoll(size_word.c_str(), nullptr, 10);
    file.time = static_cast<int32_t>(std::strtol(time_word.c_str(), nullptr, 10));

    std::string dt;
    find_existing_partial(dt, file, s, *cfg);
    for (int i = 0; i < 3; ++i)
        partial_is_old(tree.path(std::string(bases[i]) + hr_ext[i]), file.net_name.c_str(), file.size, *cfg);
    s.in.net_name = file.net_name;
    s.in.size = file.size;
    s.in.time = file.time;
    s.in.address = s.remote_addresses.front();
    if (unique_file f = open_partial(s, *cfg)) s.in.file = std::move(f);
    s.in.file.reset();
    find_tmp_name(dt, &file, s, *cfg);
    reject_partial(file, s, *cfg);
    cleanup_partials(s, *cfg);

    // The next input writes its headers under the same names, and maybe the same
    // inodes: what the process remembers of them goes with them.
    forget_partial_headers(partial_directory(s, *cfg));
    fuzz::empty_directory("tmp");
    fuzz::empty_directory("in");
    return 0;
}
