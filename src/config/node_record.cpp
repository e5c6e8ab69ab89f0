// SPDX-License-Identifier: GPL-2.0-or-later
#include "config/node_record.h"

namespace vornd {

// Empties a node table under its lock, so node_record pointers taken earlier dangle.
void free_node_table(node_table& table) {
    lock_hold hold(node_table_lock);
    table.index.clear();
    table.entries.clear();
    table.sorted = false;
}

}  // namespace vornd
