// SPDX-License-Identifier: GPL-2.0-or-later
// A scratch outbound for one test: a temporary tree, a configuration with the domain
// fidonet (default zone 2, outbound <root>/out/outbound) and the own address
// 2:5020/1@fidonet, and helpers to add nodes and read back what a scan queued.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/address.h"
#include "config/config_set.h"
#include "config/nodes.h"
#include "outbound/queue.h"
#include "support/temp_tree.h"

namespace vornd::test {

class outbound_test : public testing::Test {
protected:
    outbound_test() {
        std::string error;
        add_domain({"fidonet", tree.path("out/outbound"), "2"}, cfg.domains, error);
        cfg.addresses.push_back(addr("2:5020/1"));
    }

    // A complete address in the fidonet domain.
    ftn_address addr(const std::string& text) const {
        auto parsed = parse_ftn_address(text, cfg.domains);
        EXPECT_TRUE(parsed) << text;
        ftn_address a = parsed.value_or(ftn_address{});
        if (a.domain.empty()) a.domain = "fidonet";
        return a;
    }

    // A listed node, as a `node` line would make it.
    node_record* node(const std::string& text, const std::string& hosts = "*",
                      const std::string& password = "-") {
        node_fields fields;
        fields.hosts = hosts;
        fields.password = password;
        node_record* n = add_node(addr(text), fields, cfg);
        n->listed = 1;
        return n;
    }

    // The path of a file under the outbound root, written empty or with content.
    std::string put(const std::string& rel, const std::string& content = "") {
        return tree.write("out/" + rel, content);
    }

    // "flavour kind action path" of each entry, the path relative to the tree's root.
    std::vector<std::string> listing(const ftn_queue& q) const {
        std::vector<std::string> out;
        for (const queue_entry& e : q) {
            std::string path = e.path;
            if (path.rfind(tree.root() + "/", 0) == 0) path = path.substr(tree.root().size() + 1);
            out.push_back(std::string(1, e.flavour ? e.flavour : '-') + " " +
                          std::string(1, e.kind ? e.kind : '-') + " " +
                          std::string(1, e.action ? e.action : '-') + " " + path);
        }
        return out;
    }

    temp_tree tree;
    config_set cfg;
};

}  // namespace vornd::test
