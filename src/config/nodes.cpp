#include "config/nodes.h"

#include "config/config_set.h"

namespace vornd {

ftn_address defnode_address() {
    ftn_address a;
    a.domain = "defnode";
    a.zone = a.net = a.node = a.point = 0;
    return a;
}

node_record* add_node(const ftn_address&, const node_fields&, const config_set&) { return nullptr; }
node_record* find_node(const ftn_address&, const config_set&) { return nullptr; }
int foreach_node(const std::function<int(node_record&)>&, const config_set&) { return 0; }
void free_node_table(config_set& cfg) { cfg.nodes = node_table{}; }

}  // namespace vornd
