// SPDX-License-Identifier: GPL-2.0-or-later
// Counted references and reloads: a configuration held by a session survives a reload
// and is freed when the session lets go; a failed reload keeps the old configuration;
// the log settings follow the first load at once but never a reload in progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/clock.h"
#include "host/files.h"
#include "config_fixture.h"

namespace vornd::test {
namespace {

class reload_test : public config_test {
protected:
    reload_test() {
        config_switches opts;
        opts.reload_on_change = true;
        set_config_switches(opts);
        main_conf = tree.write("main.conf", base() + "sysop First\n");
        EXPECT_EQ(load_config(main_conf), 0);
    }
    ~reload_test() override {
        install_config(nullptr);
        set_config_switches(config_switches{});
    }

    // Rewrites a file and moves its modification time so that the change is seen: past
    // the time the write gave it (which may run ahead of the clock's whole second) and
    // past every time set before.
    void edit(const std::string& path, const std::string& text) {
        tree.write(path.substr(tree.root().size() + 1), text);
        file_info info;
        std::time_t written = file_status(path, info) == 0 ? info.mtime : 0;
        last_edit = std::max({last_edit, written, current_time()}) + 1;
        set_file_time(path, last_edit);
    }

    // Runs check_config with every level on the console.
    bool check(std::string& log) {
        set_log_params(0, 12, "", {});
        testing::internal::CaptureStderr();
        bool reloaded = check_config();
        log = testing::internal::GetCapturedStderr();
        return reloaded;
    }

    std::string main_conf;
    std::time_t last_edit = 0;
};

TEST_F(reload_test, a_session_keeps_its_configuration_across_a_reload) {
    ConfigRef session;
    ASSERT_TRUE(session);
    EXPECT_EQ(session->sysop, "First");

    edit(main_conf, base() + "sysop Second\n");
    std::string log;
    EXPECT_TRUE(check(log));
    EXPECT_TRUE(has(log, main_conf + " changed!")) << log;
    EXPECT_TRUE(has(log, "Reloading configuration...")) << log;
    EXPECT_FALSE(has(log, "unloading")) << log;  // the session still holds the old one

    {
        ConfigRef now;
        EXPECT_EQ(now->sysop, "Second");
        EXPECT_NE(now.get(), session.get());
    }
    EXPECT_EQ(session->sysop, "First");

    set_log_params(0, 12, "", {});
    testing::internal::CaptureStderr();
    session = ConfigRef(nullptr);  // the session ends
    log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(log, "previous config is no longer in use, unloading")) << log;
}

TEST_F(reload_test, refresh_moves_a_holder_to_the_new_configuration) {
    ConfigRef manager;
    EXPECT_FALSE(manager.refresh());
    edit(main_conf, base() + "sysop Second\n");
    std::string log;
    ASSERT_TRUE(check(log));
    EXPECT_TRUE(manager.refresh());
    EXPECT_EQ(manager->sysop, "Second");
}

TEST_F(reload_test, a_failed_reload_keeps_the_old_configuration_until_the_next_edit) {
    ConfigRef before;
    edit(main_conf, base() + "timeout 0\n");
    std::string log;
    EXPECT_FALSE(check(log));
    EXPECT_TRUE(has(log, ": line 8: 0: incorrect value")) << log;
    EXPECT_TRUE(has(log, "error in configuration, using old config")) << log;
    EXPECT_EQ(ConfigRef().get(), before.get());

    EXPECT_FALSE(check(log));
    EXPECT_FALSE(has(log, "Reloading")) << log;  // the same change is not tried again

    edit(main_conf, base() + "sysop Fixed\n");
    EXPECT_TRUE(check(log));
    EXPECT_EQ(ConfigRef()->sysop, "Fixed");
}

// An address line that needs the main address before any is defined is an error of
// the new file, not of the running daemon: the reload fails and the old one serves.
TEST_F(reload_test, an_address_before_the_own_address_fails_only_the_reload) {
    ConfigRef before;
    for (const char* line : {"node 2:5020/1 - -", "share 2:5020/1 2:5020/2", "hide-aka 2:5020/999 *"}) {
        edit(main_conf, "domain fidonet " + tree.path("out/outbound") + " 2\n" + line + "\n" + base());
        std::string log;
        EXPECT_FALSE(check(log)) << line;
        EXPECT_TRUE(has(log, "you should define your address right after domains")) << log;
        EXPECT_TRUE(has(log, "error in configuration, using old config")) << log;
        EXPECT_EQ(ConfigRef().get(), before.get());
    }
}

TEST_F(reload_test, a_changed_include_reloads_from_the_main_file) {
    std::string inc = tree.write("inc.conf", "location Old\n");
    edit(main_conf, base() + "include " + inc + "\n");
    std::string log;
    ASSERT_TRUE(check(log)) << log;
    edit(inc, "location New\n");
    EXPECT_TRUE(check(log));
    EXPECT_TRUE(has(log, inc + " changed!")) << log;
    EXPECT_EQ(ConfigRef()->location, "New");
}

TEST_F(reload_test, without_the_reload_switch_nothing_is_checked) {
    set_config_switches(config_switches{});
    edit(main_conf, base() + "sysop Second\n");
    std::string log;
    EXPECT_FALSE(check(log));
    EXPECT_EQ(ConfigRef()->sysop, "First");
}

TEST_F(reload_test, holders_in_other_threads_release_safely) {
    std::vector<std::thread> sessions;
    for (int i = 0; i < 8; ++i)
        sessions.emplace_back([] {
            for (int k = 0; k < 200; ++k) {
                ConfigRef ref;
                if (ref) {
                    EXPECT_FALSE(ref->sysop.empty());
                }
            }
        });
    std::string log;
    for (int k = 0; k < 5; ++k) {
        edit(main_conf, base() + "sysop Round" + std::to_string(k) + "\n");
        check(log);
    }
    for (std::thread& t : sessions) t.join();
    EXPECT_EQ(ConfigRef()->sysop, "Round4");
}

TEST_F(config_test, the_first_load_sends_its_log_settings_to_the_log_at_once) {
    std::string logfile = tree.path("first.log");
    load_result r = load("log " + logfile + "\nloglevel 2\naddress 2:5020/999\n");
    ASSERT_NE(r.cfg, nullptr) << r.log;
    EXPECT_TRUE(has(read_file(logfile), "Duplicate address 2:5020/999 in config ignored"));
}

TEST_F(config_test, a_reload_does_not_touch_the_running_log) {
    std::string conf = tree.write("current.conf", base());
    ASSERT_EQ(load_config(conf), 0);
    std::string logfile = tree.path("second.log");
    load_result r = load("log " + logfile + "\nloglevel 2\naddress 2:5020/999\n");
    EXPECT_NE(r.cfg, nullptr) << r.log;
    EXPECT_FALSE(tree.exists("second.log"));
    install_config(nullptr);
}

}  // namespace
}  // namespace vornd::test
