// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/startup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "host/listing_cache.h"
#include "host/files.h"
#include "runtime/memory.h"
#include "config/config_set.h"
#include "config/dump.h"
#include "config/reader.h"
#include "host/errors.h"
#include "host/allocator.h"
#include "host/limits.h"
#include "host/notify.h"
#include "host/service.h"
#include "log/log.h"
#include "net/tls_settings.h"
#include "outbound/busy.h"
#include "daemon/client.h"
#include "daemon/config_check.h"
#include "daemon/exitfunc.h"
#include "daemon/server.h"
#include "daemon/sockets_layer.h"
#include "outbound/node_files.h"
#include "daemon/options.h"
#include "events/delayed_events.h"
#include "events/history.h"
#include "events/received_files.h"
#include "protocol/session_hooks.h"
#include "runtime/shutdown.h"
#include "runtime/threads.h"
#include "runtime/file_actions.h"
#include "host/platform.h"
#include "daemon/status_listener.h"

namespace vornd {

namespace {

// The events layer's bodies for the session's calls upward; before any session thread.
void install_event_hooks()
{
    session_hooks hooks;
    hooks.file_arrived = file_arrived;
    hooks.process_received_files = process_received_files;
    hooks.write_history = write_history;
    hooks.run_delayed_events = run_delayed_events;
    install_session_hooks(hooks);
}

// A -t / -i / -u service command: there is no service manager to talk to here.
[[noreturn]] void run_service_command() {
    write_fatal("Can't operate witn Windows NT services: incompatible OS type");
}

bool needs_quotes(const char* word) {
    if (*word == '\0') return true;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(word); *p; ++p)
        if (*p <= 32) return true;
    return false;
}

// --check: loads the configuration and looks at what a start would need, on the
// console only. Prints "configuration OK" and gives 0, or gives 1 after the errors.
int check_only(const std::string& config_path) {
    if (load_config(config_path) != 0) return 1;
    ConfigRef cfg;
    if (check_configuration(*cfg) != 0) return 1;
    std::printf("configuration OK\n");
    std::fflush(stdout);
    return 0;
}

// Nothing to print: the command line alone decided. Returns the exit status.
int end_without_config(const run_options& opts, int argc, const std::string& prog) {
    if (opts.verbose) {
        print_version(opts.verbose);
        return 0;
    }
    if (argc > 1)
        write_fatal("%s: invalid command line: config name must be specified", prog.c_str());
    print_usage();
    return 1;
}

void log_banner(const run_options& opts, int argc, char** argv) {
    const std::string args = banner_arguments(argc, argv);
    if (opts.service == service_command::running_as_service)
        write_log(4, "BEGIN service '%s', vornd/1.0.4%s%s", opts.service_name.value_or("").c_str(),
                  platform_suffix, args.c_str());
    else
        write_log(4, "BEGIN standalone, vornd/1.0.4%s%s", platform_suffix, args.c_str());
}

// A pid file left behind by an earlier run is removed before ours is made.
void unlink_pid_file(const std::string& path) {
    if (unlink(path.c_str()) == 0) {
        write_log(1, "unexpected pid_file: %s: unlinked", path.c_str());
        return;
    }
    const int err = errno;
    write_log(err == ENOENT ? 8 : 1, "unlink_pid_file: %s: %s", path.c_str(), system_error_text(err));
}

void make_polls(const std::vector<std::string>& addresses) {
    if (addresses.empty()) return;
    ConfigRef cfg;
    if (cfg)
        for (const std::string& text : addresses) poll_node(text.c_str(), *cfg);
    clear_poll_list();
}

void write_our_pid_file() {
    ConfigRef cfg;
    if (!cfg || cfg->pid_file.empty()) return;
    unlink_pid_file(cfg->pid_file);
    if (write_pid_file(cfg->pid_file, 1)) pid_file_written = true;
}

// Flags left by an ended process go before any session starts (with `local-outbound`);
// the keeper keeps the flags this process will hold fresh.
void prepare_busy_flags() {
    {
        ConfigRef cfg;
        if (cfg) bsy_sweep_ended(*cfg);
    }
    if (!bsy_start_keeper()) write_log(1, "cannot branch out");
}

// The client manager alone in this thread, or the server manager here with the client
// manager in a thread of its own. Returns the exit status.
int run_managers(const run_options& opts) {
    if (!opts.server_only) {
        notify_ready();  // no sockets to listen on: serving from here on
        clientmgr(nullptr);
        return 0;
    }
    server_manager_marker = getpid();
    if (opts.client_only) {
        client_manager_marker = 1;  // clientmgr clears it when it ends
        if (branch(clientmgr, nullptr, 0) < 0) {
            client_manager_marker = 0;
            write_fatal("cannot branch out");
        }
    }
    write_our_pid_file();
    servmgr();
    return 0;
}

}  // namespace

std::string banner_arguments(int argc, char** argv) {
    std::string text;
    for (int i = 1; i < argc; ++i) {
        const bool quote = needs_quotes(argv[i]);
        text += ' ';
        if (quote) text += '"';
        text += argv[i];
        if (quote) text += '"';
    }
    if (text.size() > 127) text.resize(127);
    return text;
}

int run_vornd(int argc, char** argv) {
    if (argc <= 1 && tell_start_ntservice() == 0) return -1;

    run_options opts = current_options();
    if (int status = parse_command_line(argc, argv, opts); status >= 0) return status;
    const std::string prog = program_name(argc > 0 ? argv[0] : nullptr);
    const bool as_service = opts.service == service_command::running_as_service;

    if (opts.service == service_command::install && !opts.config_path)
        write_fatal("%s: invalid command line: config name must be specified", prog.c_str());
    if (opts.poll_and_quit && opts.server_only) write_fatal("-p and -s cannot be used together");
    if (opts.service != service_command::none && !as_service) run_service_command();
    // There is no console icon or tray to set up here; -T changes nothing.
    if (!opts.client_only && !opts.server_only) opts.client_only = opts.server_only = true;
    set_current_options(opts);
    set_config_switches({opts.quiet, opts.verbose, opts.reload_on_change, opts.check_config});

    // Whatever mask the daemon was started with: the configured one once it is read,
    // and the default one for what is made while it is read (the log).
    set_creation_mask(static_cast<mode_t>(default_umask));
    limit_allocator_arenas(daemon_allocator_arenas);  // before the first thread
    create_process_locks();
    install_out_of_memory_handler();
    install_event_hooks();
    if (!opts.config_path) return end_without_config(opts, argc, prog);
    set_config_finish_step(build_tls_settings);
    if (opts.check_config) return check_only(*opts.config_path);
    if (load_config(*opts.config_path) != 0) {
        write_fatal("error in configuration, aborting");
    }
    {
        ConfigRef cfg;
        if (opts.dump) {
            dump_config(stdout, *cfg);
            std::fflush(stdout);
            return 0;
        }
        set_log_params(cfg->loglevel, cfg->conlog, cfg->log, cfg->nolog);
        set_creation_mask(static_cast<mode_t>(cfg->umask));
    }

    log_banner(opts, argc, argv);
    if (std::string failure; raise_descriptor_limit(failure), !failure.empty())
        write_log(2, "%s", failure.c_str());
    if (std::string failure; raise_thread_limit(failure), !failure.empty())
        write_log(2, "%s", failure.c_str());
    sock_init();
    open_listing_notices();
    busy_flag_lock.create();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    if (!install_break_handlers()) write_fatal("cannot install break handlers");
    make_polls(opts.poll_list);
    if (opts.check_only) write_fatal("Exit on option '-n'");
    prepare_busy_flags();
    if (!opts.poll_and_quit) {
        ConfigRef cfg;
        if (cfg) start_status_listener(*cfg);
    }

    return run_managers(opts);
}

}  // namespace vornd
