// SPDX-License-Identifier: GPL-2.0-or-later
// The per-node files of the outbound as the scan and the call records read them: the
// input is cut at "\0\0" marks into a hold file (".hld"), a try file (".try"), a
// status file (".stc"), a flow file (".flo") and the text of a call's message. They
// are put in the outbound of one node of a configuration in the scratch tree, which
// is then scanned into a queue and into the node marks, and the node's call is
// recorded as failed and as good.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_set.h"
#include "config/nodes.h"
#include "fuzz/scratch.h"
#include "log/log.h"
#include "outbound/names.h"
#include "outbound/scan.h"
#include "outbound/node_files.h"
#include "outbound/queue.h"
#include "runtime/threads.h"
#include "outbound/marks.h"

using namespace vornd;

namespace {

config_set* cfg = nullptr;
ftn_address node_addr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::enter_scratch();
    create_process_locks();
    set_log_params(0, fuzz::log_level(), "", {});
    test::temp_tree& tree = fuzz::scratch();
    tree.mkdir("in");
    tree.mkdir("out/outbound");
    std::string conf = tree.write("main.conf",
        fuzz::config_head(tree.path("out/outbound"), tree.path("in")) +
        "node 2:5020/1 127.0.0.1 - \n"
        "try 3\n"
        "hold 1h\n");
    cfg = read_config(conf);
    if (!cfg) __builtin_trap();
    node_addr = {"fidonet", 2, 5020, 1, 0};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> parts =
        fuzz::split_input(std::string_view(reinterpret_cast<const char*>(data), size), 5);
    fuzz::empty_directory("out/outbound");
    std::string base = outbound_name(node_addr, *cfg);
    std::string rel = base.substr(fuzz::scratch().root().size() + 1);
    const char* exts[] = {".hld", ".try", ".stc", ".flo"};
    for (int i = 0; i < 4; ++i)
        if (!parts[i].empty()) fuzz::scratch().write(rel + exts[i], parts[i]);

    ftn_queue queue;
    scan_addresses(&queue, {&node_addr, 1}, true, *cfg);
    queue_sizes(queue);
    queue_sort(queue, {&node_addr, 1}, *cfg);
    while (queue_next(queue)) {}
    queue_count_requests(queue);
    queue_free(queue);

    queue_clear_marks(*cfg);
    scan_outbound(mark_mode, *cfg);
    next_node_to_call(*cfg, true);
    queue_clear_marks(*cfg);

    read_try(node_addr, *cfg);
    bad_try(node_addr, parts[4], *cfg);
    good_try(node_addr, parts[4], *cfg);
    read_try(node_addr, *cfg);
    if (!parts[0].empty()) read_hold(node_addr, base + ".hld", *cfg);
    return 0;
}
