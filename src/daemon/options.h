// SPDX-License-Identifier: GPL-2.0-or-later
// The command line of the daemon, parsed once at start-up into one process-wide
// record. After start-up the record is read-only: the managers read it through
// current_options() and hand the layers below what they need (config_switches to the
// configuration, session_settings to each session); only the service layer may mark
// the process as running as a service.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace vornd {

enum class service_command { none, install, uninstall, start, stop, restart, status, running_as_service };

struct run_options {
    std::optional<std::string> config_path;  // first non-option word
    bool server_only = false;                // -s
    bool client_only = false;                // -c, -p
    bool poll_and_quit = false;              // -p
    bool quiet = false;                      // -q
    int verbose = 0;                         // each -v
    int dump = 0;                            // each -d
    bool reload_on_change = false;           // -C
    bool no_cram_md5 = false;                // -m
    bool no_crypt = false;                   // -r, -m
    bool check_only = false;                 // -n (and -?)
    bool check_config = false;               // --check
    service_command service = service_command::none;  // -t, -i, -u
    std::optional<std::string> service_name;          // -S
    bool tray = false;                       // -T
    std::vector<std::string> poll_list;      // each -P, in command-line order
};

// The process-wide record (all defaults until start-up installs the parsed one).
const run_options& current_options();
// Installs the parsed record; called once by start-up before any thread starts.
void set_current_options(run_options opts);
// Drops the poll list once the polls are made.
void clear_poll_list();
// The only change allowed after start-up: the service layer's mark.
void mark_running_as_service(const std::string& service_name);

// The program name used in messages: the text after the last '/', '\' or ':'.
std::string program_name(const char* argv0);

// Parses argv into opts. Returns -1 to go on with start-up, or the exit status when
// the command line alone decides the run: 0 after -h or --help (the usage) and
// --version (the version line), 1 after an unknown letter or a missing argument.
// Fatal command-line errors are logged at level 0 and end the process;
// "Extra parameters ignored" and the deprecation warnings are logged at level 1.
int parse_command_line(int argc, char** argv, run_options& opts);

// Texts written to standard output by -h and -v / -vv.
void print_usage();
void print_version(int verbose);

}  // namespace vornd
