// SPDX-License-Identifier: GPL-2.0-or-later
// The node marks of mark mode: clearing them, choosing the node to call, listing them.
#include "outbound/marks.h"

#include <cstdio>
#include <ctime>

#include "common/clock.h"
#include "config/config_set.h"
#include "config/nodes.h"
#include "log/log.h"
#include "outbound/queue.h"
#include "runtime/threads.h"

namespace vornd {

// Resets, reads and prints the marks kept in the node records. next_node_to_call compares the
// flavours of the nodes that may be called and can take the winner; a taken node is passed over
// until its busy mark is cleared, as queue_clear_marks does.
void queue_clear_marks(const config_set& cfg) {
    foreach_node(
        [](node_record& node) {
            node.hold_until = 0;
            node.mail_flavour = 0;
            node.files_flavour = 0;
            node.busy = 0;
            return 0;
        },
        cfg);
}

node_record* next_node_to_call(const config_set& cfg, bool take) {
    // Held from the walk through the take, so two threads cannot be handed the same node.
    lock_hold hold(node_table_lock);
    const std::time_t now = current_time();
    node_record* best = nullptr;
    char best_flavour = 0;
    foreach_node(
        [&](node_record& node) {
            node_table_lock.assert_held();
            // A hold that ends in this very second is still in force.
            if (node.busy != 0 || node.hosts == "-" || node.hold_until >= now) return 0;
            char flavour = better_flavour(node.mail_flavour, node.files_flavour);
            // A lower rank is more urgent. Being strict, the test keeps the first of equal nodes
            // and passes over one without a flavour.
            if (flavour_rank(flavour) < flavour_rank(best_flavour)) {
                best_flavour = flavour;
                best = &node;
            }
            return 0;
        },
        cfg);
    if (!best || flavour_rank(best_flavour) >= flavour_rank('H')) return nullptr;
    if (take) {
        best->mail_flavour = 0;
        best->files_flavour = 0;
        best->busy = 'c';
    }
    return best;
}

void print_queue(FILE* out, const config_set& cfg) {
    log_output_hold hold;
    bool first = true;
    foreach_node(
        [&](node_record& node) {
            char mail = node.mail_flavour, files = node.files_flavour, busy = node.busy;
            // A hold alone prints nothing; it is shown only beside a flavour or a busy mark.
            if (!mail && !files && !busy) return 0;
            char held[64] = "";
            if (std::int32_t until = node.hold_until; until > 0) {
                std::tm tm = local_time(until);
                std::strftime(held, sizeof held, " (hold until %Y/%m/%d %H:%M:%S)", &tm);
            }
            std::fprintf(out, "%c %c%c %s%s%s\n", first ? '$' : ' ', mail ? mail : '-',
                         files ? files : '-', format_ftn_address(node.address).c_str(), held,
                         busy == 'c' ? "\tcall" : busy ? "\tbusy" : "");
            first = false;
            return 0;
        },
        cfg);
    std::fflush(out);
}

}  // namespace vornd
