/*
 * Turns the command line into the process options and an exit status. run_vornd works on a copy of
 * the current options, settles which of the client and server parts are wanted, and stores the
 * copy before it looks at the config path. Without a path it prints the version or the usage text.
 * The atomics are process-wide state, and the socket set-up and tear-down do nothing here.
 */
#include "process/startup.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "log/log.h"
#include "net/client.h"
#include "net/server.h"
#include "process/options.h"

namespace vornd {

std::atomic<int> client_manager_marker{0};
std::atomic<pid_t> server_manager_marker{0};
std::atomic<bool> pid_file_written{false};

namespace {

bool needs_quotes(const char* word) {
    if (*word == '\0') return true;
    // Read as unsigned, bytes above 127 stay above 32 and do not force quotes, while blanks and
    // control characters do.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(word); *p; ++p)
        if (*p <= 32) return true;
    return false;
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
    // The cut comes after quoting, so a long line can lose its closing quote.
    if (text.size() > 127) text.resize(127);
    return text;
}

int sock_init() { return 0; }
void sock_deinit() {}

int run_vornd(int argc, char** argv) {
    // Without arguments a process could be a service start; this platform has no
    // service manager, so start-up goes on as usual and ends in the usage text.
    run_options opts = current_options();
    // A negative status means carry on; zero or more ends the run with that status.
    if (int status = parse_command_line(argc, argv, opts); status >= 0) return status;
    const std::string prog = program_name(argc > 0 ? argv[0] : nullptr);

    if (opts.service == service_command::install && !opts.config_path)
        write_log(0, "%s: invalid command line: config name must be specified", prog.c_str());
    if (opts.poll_and_quit && opts.server_only) write_log(0, "-p and -s cannot be used together");
    if (opts.service != service_command::none && opts.service != service_command::running_as_service)
        write_log(0, "Can't operate witn Windows NT services: incompatible OS type");
    // The tray switch has nothing to minimise to here.
    if (!opts.client_only && !opts.server_only) opts.client_only = opts.server_only = true;
    set_current_options(opts);

    if (!opts.config_path) {
        if (opts.verbose) {
            print_version(opts.verbose);
            return 0;
        }
        if (argc > 1)
            write_log(0, "%s: invalid command line: config name must be specified", prog.c_str());
        print_usage();
        return 1;
    }
    return 0;
}

}  // namespace vornd
