// SPDX-License-Identifier: GPL-2.0-or-later
// A scratch tree with a minimal valid configuration, a loader that writes config
// files into it and reads them back with read_config, and the console output of the
// load (every level is shown while a load runs).
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/config_set.h"
#include "log/log.h"
#include "runtime/threads.h"
#include "support/temp_tree.h"

namespace vornd::test {

inline bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// Frees a configuration that was read but never installed.
struct config_deleter {
    void operator()(config_set* cfg) const { delete cfg; }
};
using loaded_config = std::unique_ptr<config_set, config_deleter>;

struct load_result {
    loaded_config cfg;
    std::string log;  // what the load wrote to the console
};

class config_test : public testing::Test {
protected:
    config_test() {
        create_process_locks();
        tree.mkdir("in");
        tree.mkdir("out");
    }

    // The settings every configuration must have; the domain's outbound is out/outbound.
    std::string base() const {
        return "sysname \"Test Node\"\n"
               "sysop Tester\n"
               "location Nowhere\n"
               "nodeinfo TCP,IP\n"
               "domain fidonet " + tree.path("out/outbound") + " 2\n"
               "address 2:5020/999\n"
               "inbound " + tree.path("in") + "\n";
    }

    // Reads `text` as the main configuration file main.conf.
    load_result load_text(const std::string& text) {
        return load_file(tree.write("main.conf", text));
    }
    // Reads the base configuration followed by `lines`.
    load_result load(const std::string& lines) { return load_text(base() + lines); }

    load_result load_file(const std::string& path) {
        set_log_params(0, 12, "", {});
        testing::internal::CaptureStderr();
        config_set* cfg = read_config(path);
        load_result r{loaded_config(cfg), testing::internal::GetCapturedStderr()};
        return r;
    }

    temp_tree tree;
};

}  // namespace vornd::test
