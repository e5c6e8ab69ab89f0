// SPDX-License-Identifier: GPL-2.0-or-later
// The response list a request processor writes, read into a session's queue: the
// input is the list's content. Every queued entry must name one path without white
// space, within the path limit, with one of the three actions, flavour h, and no
// more entries than the list has lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "config/config_set.h"
#include "events/response_list.h"
#include "fuzz/scratch.h"
#include "log/log.h"
#include "runtime/threads.h"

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
    tree.mkdir("out");
    cfg = read_config(tree.write("main.conf", fuzz::config_head(tree.path("out"), tree.path("in"))));
    if (!cfg) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string path = fuzz::scratch().write("out/139c0001.rsp", std::string(input));
    ftn_address remote;
    remote.domain = "fidonet";
    remote.zone = 2;
    remote.net = 5020;
    remote.node = 1;
    ftn_queue queue;
    parse_response(queue, path, remote, *cfg);

    size_t lines = 0;
    for (char c : input) lines += c == '\n';
    if (!input.empty() && input.back() != '\n') ++lines;
    if (queue.size() > lines) __builtin_trap();
    for (const queue_entry& e : queue) {
        if (e.path.empty() || e.path.size() > max_path_length) __builtin_trap();
        if (e.path.find_first_of(" \t\n\v\f") != std::string::npos) __builtin_trap();
        if (e.action != 0 && e.action != 'd' && e.action != 'a') __builtin_trap();
        if (e.flavour != 'h' || e.kind != 0 || !(e.address == remote)) __builtin_trap();
    }
    return 0;
}
