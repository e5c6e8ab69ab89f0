// SPDX-License-Identifier: GPL-2.0-or-later
// vornd-history: prints the history files a vornd node writes (its binary log and the
// session histories of answered sessions and of calls) as lines, a summary per node,
// CSV or JSON.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "events/history_report.h"

namespace {

// Turns the arguments into one output form and an ordered list of files with their kinds, then
// reads the files into a single entry list and prints that list once on standard output. Parsing
// ends before the first file is opened, so a bad argument gives the usage on standard error and
// status 2 with no history printed. A file that cannot be read is reported and sets status 1, but
// the sessions of the other files are still printed. A script should therefore check the status as
// well as the output.
constexpr const char* usage_text =
    "usage: vornd-history [--summary | --csv | --json] [[--binlog | --in | --out] FILE]...\n"
    "\n"
    "Prints the sessions recorded in vornd's history files, one line per session, or a\n"
    "summary per node, or CSV or JSON for scripts.\n"
    "\n"
    "  --binlog FILE  FILE is a binary log (the binlog setting)\n"
    "  --in FILE      FILE is the history of answered sessions (fdinhist)\n"
    "  --out FILE     FILE is the history of calls (fdouthist)\n"
    "  FILE           the kind taken from the name: \"bin\", then \"out\", then \"in\"\n"
    "  --summary      one line per node: sessions, failures, bytes, last good contact\n"
    "  --csv          comma-separated values with a header line\n"
    "  --json         a JSON array of sessions\n"
    "  --help         print this help\n"
    "  --version      print the version\n";

enum class output_form { lines, summary, csv, json };

struct history_source {
    std::string path;
    vornd::history_kind kind;
};

// Joins the two strings without a separator, so a message that is followed by an argument has to
// end in a space.
int usage_error(const char* what, const char* arg)
{
    std::fprintf(stderr, "vornd-history: %s%s\n", what, arg);
    std::fputs(usage_text, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // One form holds for the whole run wherever its switch stands, and the last one wins: "--csv a
    // --json b" prints both files as JSON.
    output_form form = output_form::lines;
    std::vector<history_source> sources;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Acts as soon as it is reached, so order matters: "--help --bogus" prints the help with
        // status 0, while "--bogus --help" ends with status 2.
        if (arg == "--help") { std::fputs(usage_text, stdout); return 0; }
        if (arg == "--version") { std::printf("vornd-history 1.0.4\n"); return 0; }
        if (arg == "--summary") form = output_form::summary;
        else if (arg == "--csv") form = output_form::csv;
        else if (arg == "--json") form = output_form::json;
        else if (arg == "--binlog" || arg == "--in" || arg == "--out") {
            if (i + 1 >= argc) return usage_error("missing file after ", argv[i]);
            vornd::history_kind kind = arg == "--binlog" ? vornd::history_kind::binlog
                                     : arg == "--in"     ? vornd::history_kind::answered
                                                         : vornd::history_kind::called;
            // The increment consumes the next word unchecked, so it is taken as a file name even
            // when it looks like a switch: "--in --csv" reads a file named "--csv".
            sources.push_back({argv[++i], kind});
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("unknown option ", argv[i]);
        } else {
            // A lone "-" also comes here, since the test above wants more than one character; it
            // is treated as a file name, not as standard input.
            auto kind = vornd::history_kind_from_name(arg);
            if (!kind)
                return usage_error("cannot tell the kind of file from its name, use --binlog, "
                                   "--in or --out before ", argv[i]);
            sources.push_back({arg, *kind});
        }
    }
    if (sources.empty()) return usage_error("no history file given", "");

    int status = 0;
    std::vector<vornd::history_entry> entries;
    for (const history_source& src : sources) {
        vornd::history_file file;
        std::string error;
        if (!vornd::read_history_file(src.path, src.kind, file, error)) {
            std::fprintf(stderr, "vornd-history: %s: %s\n", src.path.c_str(), error.c_str());
            status = 1;
            continue;
        }
        // A cut last record only brings this warning: the whole records before it are kept and the
        // status stays as it was.
        if (file.torn_bytes)
            std::fprintf(stderr, "vornd-history: %s: last record cut short (%zu bytes), skipped\n",
                         src.path.c_str(), file.torn_bytes);
        entries.insert(entries.end(), file.entries.begin(), file.entries.end());
    }
    // Several files (the histories of answered sessions and of calls) make one list.
    if (sources.size() > 1) vornd::sort_history_by_time(entries);
    switch (form) {
        case output_form::lines: vornd::print_history_lines(stdout, entries); break;
        case output_form::summary: vornd::print_history_summary(stdout, entries); break;
        case output_form::csv: vornd::print_history_csv(stdout, entries); break;
        case output_form::json: vornd::print_history_json(stdout, entries); break;
    }
    // Output may still sit in the stdio buffer, so a failed write such as a full disk can show up
    // only at this flush; it gives status 1 even when every file was read.
    return std::fflush(stdout) == 0 ? status : 1;
}
