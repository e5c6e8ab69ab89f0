// SPDX-License-Identifier: GPL-2.0-or-later
// vornd-freq: the file-request processor vornd runs for a received request list, by an
// `exec` line whose command holds *S:
//   exec "/usr/lib/vornd/vornd-freq *S" *.req
#include <cstdio>
#include <cstring>
#include <string>

#include "freq/processor.h"

namespace {

// Reads the command line and hands the configuration path and the single SRIF file to
// run_processor, whose result becomes the exit status. Arguments are taken from left to right, and
// the first one that asks for help or the version, or is wrong, ends the run before any request is
// processed.
constexpr const char* usage_text =
    "usage: vornd-freq [-c CONFIG] SRIF-FILE\n"
    "\n"
    "Answers the file request an SRIF file describes: reads the request list it names\n"
    "and writes the response list of the files to send.\n"
    "\n"
    "  -c CONFIG  the configuration (default /etc/vornd/freq.conf)\n"
    "  --help     print this help\n"
    "  --version  print the version\n";

// The text goes to standard error, unlike that of --help, and the result 2 is meant to be returned
// from main.
int usage_error(const char* what)
{
    std::fprintf(stderr, "vornd-freq: %s\n", what);
    std::fputs(usage_text, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string config = vornd::freq::default_config_path;
    std::string srif;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") { std::fputs(usage_text, stdout); return 0; }
        if (arg == "--version") { std::printf("vornd-freq 1.0.4\n"); return 0; }
        if (arg == "-c") {
            if (i + 1 >= argc) return usage_error("missing file after -c");
            // Steps over the value, so it is not taken for the SRIF file. When -c is repeated the
            // last one counts.
            config = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" does not get here; it is taken as a file name.
            return usage_error(("unknown option " + arg).c_str());
        } else if (!srif.empty()) {
            return usage_error("more than one SRIF file");
        } else {
            srif = arg;
        }
    }
    if (srif.empty()) return usage_error("no SRIF file");
    return vornd::freq::run_processor(config, srif);
}
