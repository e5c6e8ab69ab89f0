// SPDX-License-Identifier: GPL-2.0-or-later
#include "daemon/options.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "host/platform.h"

#ifndef VORND_BUILD_DATE
// Scans the command line with getopt into a record the caller owns, and separately keeps the one
// record the whole process reads. Parsing does not touch the process-wide record; start-up has to
// hand the result to set_current_options. No lock guards that record, so it must be installed
// before other threads read it. The switches mostly just set fields, while help, version and bad
// switches end the run from here.
#define VORND_BUILD_DATE __DATE__
#endif
#ifndef VORND_BUILD_TIME
// Used only when the build passes no value of its own; the time then changes with each compilation
// of this file, so such builds are not reproducible.
#define VORND_BUILD_TIME __TIME__
#endif

namespace vornd {


namespace {

// Handed out by reference through current_options, so a later clear_poll_list or
// mark_running_as_service shows at once to anyone holding that reference, and iterators into the
// poll list become invalid when it is cleared.
run_options the_options;

// "+" stops at the first word that is not a switch; ":" makes a missing argument
// distinguishable from an unknown letter. The letters are the daemon's own.
constexpr const char* option_letters = "+:CchmP:pqrsvd-:?nTt:iuS:";

// While this holds, -t, -i and -u in the command line are accepted but change nothing, so the mark
// is not replaced by a command.
bool running_as_service(const run_options& opts) {
    return opts.service == service_command::running_as_service;
}

// Matches the word exactly, case included. An earlier command is refused before the word is looked
// up, so "-t start -t bogus" complains about the mixing and not about "bogus".
void take_service_word(const std::string& prog, const char* word, run_options& opts) {
    static const struct {
        const char* word;
        service_command command;
    } commands[] = {
        {"install", service_command::install}, {"uninstall", service_command::uninstall},
        {"start", service_command::start},     {"stop", service_command::stop},
        {"restart", service_command::restart}, {"status", service_command::status},
    };
    if (opts.service != service_command::none)
        write_fatal("%s: '-t' command line switch can't mixed with '-i', '-u' and other '-t'",
                    prog.c_str());
    for (const auto& c : commands) {
        if (std::strcmp(word, c.word) == 0) {
            opts.service = c.command;
            return;
        }
    }
    write_fatal("%s: '-t': invalid argument '%s'", prog.c_str(), word);
}

// -i and -u: the older spellings of "-t install" and "-t uninstall".
void take_deprecated_service_switch(const std::string& prog, char letter, run_options& opts) {
    const bool install = letter == 'i';
    // Logged before the service test below, so a process marked as a service still gives the
    // warning although it ignores the switch.
    write_log(1, "Warning: switch \"-%c\" is deprecated, use \"-t %s\" instead", letter,
              install ? "install" : "uninstall");
    if (running_as_service(opts)) return;
    // Even repeating the same request is refused: "-i -i" and "-t install -i" both end here.
    if (opts.service != service_command::none)
        write_fatal("%s: '-%c' command line switch can't mixed with '-%c', '-t' and other '-%c'",
                    prog.c_str(), letter, install ? 'u' : 'i', letter);
    opts.service = install ? service_command::install : service_command::uninstall;
}

// The word that held a "-" switch, as typed: the whole word when its text was
// attached ("--foo", "-c-foo"), else the dashes and the separate word.
std::string typed_word(const char* word, const char* argument) {
    // Compares pointers, not text: getopt points its argument at the start of a word only when
    // that word stands alone. For "-c- foo" both are equal and the result is "--foo"; for "--foo"
    // the argument points two characters in and the word is returned whole.
    if (argument != word) return word;
    return std::string("--") + argument;
}

}  // namespace

const run_options& current_options() { return the_options; }

void set_current_options(run_options opts) { the_options = std::move(opts); }

void clear_poll_list() { the_options.poll_list.clear(); }

// Replaces both a command from -t and a name from -S in the installed record.
void mark_running_as_service(const std::string& service_name) {
    the_options.service = service_command::running_as_service;
    the_options.service_name = service_name;
}

std::string program_name(const char* argv0) {
    if (argv0 == nullptr) return {};
    // Searching for the terminator gives the end of the string; the loop then walks back to just
    // after the last separator. "C:\bin\vornd" gives "vornd", and a path ending in a separator
    // gives an empty name.
    const char* last = std::strrchr(argv0, '\0');
    while (last != argv0 && !std::strchr("/\\:", last[-1])) --last;
    return last;
}

int parse_command_line(int argc, char** argv, run_options& opts) {
    const std::string prog = program_name(argc > 0 ? argv[0] : nullptr);
    const char* path = argc > 0 ? argv[0] : "";
    // Silences getopt's own messages, since the cases below print theirs.
    opterr = 0;
    optind = 0;  // glibc: start a fresh scan
    for (;;) {
        // Remembers which word this call starts at, with 0 standing for the first one. In "vornd
        // -- -" the call moves from word 1 to 2 and word 1 is "--", so "-" becomes the path; in
        // "vornd -" the index stays at 1 and "-" is an error.
        const int word_before = optind == 0 ? 1 : optind;
        // getopt sets this for an unknown letter but leaves it alone for a real "-?", and returns
        // '?' for both. Without the reset, an earlier value could make "-?" look like an error.
        optopt = 0;
        const int c = getopt(argc, argv, option_letters);
        if (c == -1) {
            // A lone "-" stops the scan but is not a configuration path, unless it
            // comes after "--".
            const bool after_dashes = optind == word_before + 1 &&
                                      std::strcmp(argv[word_before], "--") == 0;
            if (optind < argc && !after_dashes && std::strcmp(argv[optind], "-") == 0)
                write_fatal("%s: %s: unknown command line switch", prog.c_str(), argv[optind]);
            break;
        }
        switch (c) {
        case 'C': opts.reload_on_change = true; break;
        case 'c': opts.client_only = true; break;
        case 'T': opts.tray = true; break;
        case 't':
            // getopt has already consumed the argument, so skipping it here does not turn the word
            // into the configuration path.
            if (!running_as_service(opts)) take_service_word(prog, optarg, opts);
            break;
        case 'S':
            if (opts.service_name)
                write_fatal("%s: '-S %s': service name specified before, can't overwrite!",
                            prog.c_str(), optarg);
            opts.service_name = optarg;
            break;
        case 'i':
        case 'u': take_deprecated_service_switch(prog, static_cast<char>(c), opts); break;
        case 'P': opts.poll_list.emplace_back(optarg); break;
        case 'p':
            opts.client_only = true;
            opts.poll_and_quit = true;
            break;
        case 'q': opts.quiet = true; break;
        case 'r': opts.no_crypt = true; break;
        case 's': opts.server_only = true; break;
        case 'm':
            opts.no_cram_md5 = true;
            opts.no_crypt = true;
            break;
        case 'v': ++opts.verbose; break;
        case 'd': ++opts.dump; break;
        case 'h': print_usage(); return 0;
        case '-':
            if (std::strcmp(optarg, "help") == 0) {
                print_usage();
                return 0;
            }
            // Always asks for the short text; the lines on compilation flags need a count above 1.
            if (std::strcmp(optarg, "version") == 0) {
                print_version(1);
                return 0;
            }
            if (std::strcmp(optarg, "check") == 0) {
                opts.check_config = true;
                break;
            }
            // The index is already past the switch, so the word before it is the one that held the
            // argument, attached or separate.
            write_fatal("%s: %s: unknown command line switch", prog.c_str(),
                        typed_word(argv[optind - 1], optarg).c_str());
            break;
        case ':':
            std::fprintf(stderr, "%s: option requires an argument -- %c\n", path, optopt);
            return 1;
        case '?':
            if (optopt != 0) {
                std::fprintf(stderr, "%s: illegal option -- %c\n", path, optopt);
                return 1;
            }
            // "-?" itself is a letter of the switch set and means the same as -n.
            opts.check_only = true;
            break;
        case 'n': opts.check_only = true; break;
        }
    }
    if (optind < argc) {
        // The scan stops at the first plain word, so switches after the path are not parsed: in
        // "vornd my.cfg -q" the "-q" is an ignored extra.
        opts.config_path = argv[optind];
        if (optind + 1 < argc) write_log(1, "Extra parameters ignored");
    }
    // Cannot be confused with the exit statuses 0 and 1 returned above.
    return -1;
}

void print_usage() {
    static const char* const lines[] = {
        "usage: vornd [-CcTpqrsvmh] [-P node] [-S name] [-t cmd] config",
        "  -C       reload on config change",
        "  -c       run client only",
        "  -T       minimize to Tray",
        "  -t cmd   (start|stop|restart|status|install|uninstall) service",
        "  -S name  set WindowsNT service name",
        "  -P node  poll a node",
        "  -p       run client only, poll, quit",
        "  -q       be quiet",
        "  -r       disable crypt traffic",
        "  -s       run server only",
        "  -v       be verbose / dump version and quit",
        "  -vv      dump version with compilation flags and quit",
        "  -d       dump parsed config and exit",
        "  -m       disable CRAM-MD5 authorization",
        "  -n       don't run vornd-client and vornd-server (check config, make polls)",
        "  -h       print this help",
    };
    for (const char* line : lines) std::printf("%s\n", line);
    std::fflush(stdout);
}

void print_version(int verbose) {
    std::printf("Vornd 1.0.4 (%s %s%s)\n", VORND_BUILD_DATE, VORND_BUILD_TIME, platform_suffix);
    if (verbose > 1) {
        std::printf("Compilation flags: zlib, bzip2, proxy, ntlm, 4d-outbound, rate-limit, ipv6.\n");
        std::printf("Facilities: rfc2553emu \n");
    }
    std::fflush(stdout);
}

}  // namespace vornd
