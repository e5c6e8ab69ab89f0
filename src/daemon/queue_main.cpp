// SPDX-License-Identifier: GPL-2.0-or-later
// vornd-queue: what waits in the outbound for each node, read from the files alone
// (whether or not the daemon runs), as a table or as JSON; and the sysop's actions on
// one node: hold it, release it, poll it. The actions write the same files the daemon
// writes, through the outbound's own functions, under the node's call flag, so that
// they never change a node while a session or a call has it.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/clock.h"
#include "common/flavour.h"
#include "config/addresses.h"
#include "config/config_set.h"
#include "daemon/human_units.h"
#include "daemon/queue_json.h"
#include "log/log.h"
#include "outbound/busy.h"
#include "outbound/listing.h"
#include "outbound/node_files.h"
#include "runtime/threads.h"

namespace {

using namespace vornd;

// Turns the command line into one request, then either prints the outbound listing or changes a
// single node. main parses the arguments and loads the configuration; for a listing it hands the
// result of list_outbound_queue to the table or the JSON printer. For a change it first resolves
// the address, then passes one of the do_ functions to under_call_flag, which takes the node's
// call flag before the change and drops it afterwards. The request filled by the parser goes along
// unchanged, so the do_ functions read their options from it.
constexpr const char* default_config = "/etc/vornd/vornd.conf";

constexpr const char* usage_text =
    "usage: vornd-queue [-c FILE] [--json]\n"
    "       vornd-queue [-c FILE] --hold ADDRESS [SECONDS]\n"
    "       vornd-queue [-c FILE] --release ADDRESS\n"
    "       vornd-queue [-c FILE] --poll ADDRESS [FLAVOUR]\n"
    "\n"
    "Shows what waits in vornd's outbound for each node, or changes one node.\n"
    "\n"
    "  -c FILE           the daemon's configuration (default /etc/vornd/vornd.conf)\n"
    "  --json            one JSON object per node, with its files\n"
    "  --hold ADDRESS [SECONDS]\n"
    "                    do not call the node for SECONDS (default: until released)\n"
    "  --release ADDRESS remove the node's hold and its count of failed calls\n"
    "  --poll ADDRESS [FLAVOUR]\n"
    "                    make the node due for a call; FLAVOUR is one of i, c, d, f, h\n"
    "                    (default d, as vornd -P)\n"
    "  --help            print this help\n"
    "  --version         print the version\n"
    "\n"
    "Exit status: 0 done, 1 failure, 2 bad usage, 75 the node is busy (try again).\n";

// Kept apart from 1 so that a script can tell a node to try again later from a real failure. The
// usage text states the same number, so change both together.
constexpr int exit_busy = 75;

// The first two values only read the outbound; the other three need an address and run under the
// node's call flag.
enum class action { list, list_json, hold, release, poll };

struct request {
    std::string config = default_config;
    action what = action::list;
    std::string address;
    // Empty means that no SECONDS were given, which do_hold turns into a hold without a practical
    // end.
    std::optional<long> seconds;
    char flavour = 'd';
};

// Gives back the exit status for bad usage, so that the parser can report and leave in one return
// statement.
int usage_error(const std::string& what)
{
    std::fprintf(stderr, "vornd-queue: %s\n", what.c_str());
    std::fputs(usage_text, stderr);
    return 2;
}

// Accepts a whole decimal number above zero and leaves `out` untouched otherwise. "60" gives 60;
// "60s" fails because strtol stops at the s, "" because no digit was read, and "0" by the range
// check.
bool parse_seconds(const char* text, long& out)
{
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an old error
    // would make a good number fail.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v <= 0) return false;
    out = v;
    return true;
}

// Returns -1 to go on, or the exit status.
int parse_arguments(int argc, char** argv, request& req)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An optional value is taken only when the next argument does not begin with a dash. In
        // "--hold ADDRESS --json" the last word therefore stays an option, and in "--hold ADDRESS
        // -5" the -5 is refused as an unknown argument, not read as seconds.
        auto has_next = [&] { return i + 1 < argc && argv[i + 1][0] != '-'; };
        if (arg == "--help") { std::fputs(usage_text, stdout); return 0; }
        if (arg == "--version") { std::printf("vornd-queue 1.0.4\n"); return 0; }
        if (arg == "-c" || arg == "--config") {
            if (i + 1 >= argc) return usage_error("missing file after " + arg);
            req.config = argv[++i];
        } else if (arg == "--json") {
            req.what = action::list_json;
        } else if (arg == "--hold" || arg == "--release" || arg == "--poll") {
            // Both listing values count as no action chosen yet, so --json may come before an
            // action, which then replaces it; a second action is refused.
            if (req.what != action::list && req.what != action::list_json)
                return usage_error("one action at a time");
            if (i + 1 >= argc) return usage_error("missing address after " + arg);
            req.address = argv[++i];
            if (arg == "--hold") {
                req.what = action::hold;
                if (has_next()) {
                    long s;
                    if (!parse_seconds(argv[++i], s))
                        return usage_error(std::string("not a number of seconds: ") + argv[i]);
                    req.seconds = s;
                }
            } else if (arg == "--release") {
                req.what = action::release;
            } else {
                req.what = action::poll;
                if (has_next()) {
                    const char* f = argv[++i];
                    // The length is tested first because strchr also finds the terminating zero,
                    // so an empty argument would otherwise pass as a flavour.
                    if (std::strlen(f) != 1 || !std::strchr("icdfhICDFH", f[0]))
                        return usage_error(std::string("not a flavour (i, c, d, f, h): ") + f);
                    req.flavour = static_cast<char>(std::tolower(static_cast<unsigned char>(f[0])));
                }
            }
        } else {
            return usage_error("unknown argument " + arg);
        }
    }
    return -1;
}

char shown(char flavour) { return flavour ? flavour : '-'; }

// Joins the flags with commas, adding the owner's number where it is known. A busy flag of owner
// 1234 that no longer runs, followed by a call flag without an owner, gives
// "busy:1234(gone),call".
std::string flags_text(const node_queue& q)
{
    std::string out;
    for (const node_flag& f : q.flags) {
        if (!out.empty()) out += ',';
        out += f.kind == 'b' ? "busy" : "call";
        if (f.owner) out += ":" + std::to_string(*f.owner) + (f.owner_running ? "" : "(gone)");
    }
    return out.empty() ? "-" : out;
}

// Keeps a peer's or a sysop's text on one line of the table.
std::string one_line(const std::string& text)
{
    std::string out;
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and turn
    // into '?', spoiling UTF-8 text. A line feed does become '?', so "a\nb" prints as "a?b".
    for (unsigned char c : text) out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    return out.empty() ? "-" : out;
}

void print_table(const std::vector<node_queue>& nodes)
{
    const std::time_t now = current_time();
    std::printf("%-24s %-3s %6s %9s %7s %-16s %-6s %-20s %s\n", "node", "fl", "files", "bytes",
                "oldest", "hold until", "tries", "last call", "flags");
    for (const node_queue& q : nodes) {
        // A hold whose time has passed no longer counts and shows as a dash.
        std::string hold = q.hold_until && *q.hold_until > now ? human_time(*q.hold_until) : "-";
        std::string tries = q.tries ? std::to_string(q.tries->counters.failed) + "/" +
                                          std::to_string(q.tries->counters.good)
                                    : "-";
        std::string address = format_ftn_address(q.address) + (q.configured ? "" : " (?)");
        // The last call's text is cut to 20 bytes as well as padded to 20, so a long message
        // cannot push the flags out of their column.
        std::printf("%-24s %c%c  %6zu %9s %7s %-16s %-6s %-20.20s %s\n", address.c_str(),
                    shown(q.mail_flavour), shown(q.files_flavour), q.file_count,
                    human_size(q.bytes).c_str(), (q.oldest ? human_span(now - q.oldest) : std::string("-")).c_str(), hold.c_str(),
                    tries.c_str(), q.tries ? one_line(q.tries->message).c_str() : "-",
                    flags_text(q).c_str());
    }
    if (nodes.empty()) std::printf("the outbound is empty\n");
}

// Writes the comma before each object but the first, so none trails at the end; an empty outbound
// still gives a valid empty array.
void print_json(const std::vector<node_queue>& nodes)
{
    const std::time_t now = current_time();
    std::printf("[");
    for (std::size_t i = 0; i < nodes.size(); ++i)
        std::printf("%s\n %s", i ? "," : "", node_queue_json(nodes[i], now, true).c_str());
    std::printf("\n]\n");
}

std::optional<ftn_address> node_address(const std::string& text, const config_set& cfg)
{
    auto parsed = parse_ftn_address(text, cfg.domains);
    if (!parsed) {
        std::fprintf(stderr, "vornd-queue: %s is not an FTN address\n", text.c_str());
        return std::nullopt;
    }
    ftn_address addr = *parsed;
    // Expansion comes before the path check and the return, so that the flag, the files and the
    // messages all use the same full address.
    expand_address(addr, cfg.addresses, cfg.domains);
    // The path serves only as a test here: an empty one means the outbound has no place for this
    // address, and nothing is written yet.
    if (node_file_path(addr, ".hld", cfg).empty()) {
        std::fprintf(stderr, "vornd-queue: %s: unknown domain\n", format_ftn_address(addr).c_str());
        return std::nullopt;
    }
    return addr;
}

// Runs `change` while this process holds the node's call flag; none of it while a
// session or a call has the node.
int under_call_flag(const ftn_address& addr, const config_set& cfg, bool (*change)(const ftn_address&,
                    const request&, const config_set&), const request& req)
{
    const std::string name = format_ftn_address(addr);
    // The busy flag is tested first, so a node in session never gets a call flag from here. A
    // result of 0 means held for bsy_test and not obtained for bsy_add.
    if (bsy_test(addr, 'b', cfg) == 0 || bsy_add(addr, 'c', cfg) == 0) {
        std::fprintf(stderr, "vornd-queue: %s is busy (a session or a call has it), nothing changed\n",
                     name.c_str());
        return exit_busy;
    }
    // A session may have taken the busy flag since the test: it goes first.
    if (bsy_test(addr, 'b', cfg) == 0) {
        bsy_remove(addr, 'c', cfg);
        std::fprintf(stderr, "vornd-queue: %s is busy (a session has it), nothing changed\n",
                     name.c_str());
        return exit_busy;
    }
    // The result is kept, not returned at once, because the call flag must be removed after a
    // failed change too; left behind, it would keep the node marked as being called.
    const bool done = change(addr, req, cfg);
    bsy_remove(addr, 'c', cfg);
    return done ? 0 : 1;
}

bool do_hold(const ftn_address& addr, const request& req, const config_set& cfg)
{
    const std::time_t until = req.seconds ? current_time() + *req.seconds : INT32_MAX;
    hold_node(addr, until, cfg);
    // The hold is read back from the file, so success is reported only when a hold can really be
    // found there.
    auto written = read_hold_file(node_file_path(addr, ".hld", cfg));
    if (!written || *written == 0) return false;
    std::printf("%s held until %s\n", format_ftn_address(addr).c_str(),
                req.seconds ? human_time(until).c_str() : "released");
    return true;
}

bool do_release(const ftn_address& addr, const request&, const config_set& cfg)
{
    if (!release_node(addr, cfg)) return false;
    std::printf("%s released\n", format_ftn_address(addr).c_str());
    return true;
}

bool do_poll(const ftn_address& addr, const request& req, const config_set& cfg)
{
    write_log(4, "creating a poll for %s (`%c' flavour)", format_ftn_address(addr).c_str(), req.flavour);
    // Only a result of 1 counts as a poll created; anything else ends as exit status 1.
    if (create_poll(addr, req.flavour, cfg) != 1) return false;
    std::printf("%s polled (%c)\n", format_ftn_address(addr).c_str(), req.flavour);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    request req;
    // Zero is a final status too, from --help and --version, so the test is for -1 against the
    // rest, not for non-zero.
    if (int status = parse_arguments(argc, argv, req); status >= 0) return status;

    create_process_locks();
    busy_flag_lock.create();
    if (load_config(req.config) != 0) {
        std::fprintf(stderr, "vornd-queue: %s: error in configuration\n", req.config.c_str());
        return 1;
    }
    // Taken only after load_config has succeeded, and held until main returns, because everything
    // below uses the configuration through it.
    ConfigRef cfg;
    // Listing writes nothing to the daemon's log; an action is logged there as the
    // daemon logs its own, and errors come to standard error as well.
    const bool listing = req.what == action::list || req.what == action::list_json;
    set_log_params(listing ? 0 : cfg->loglevel, 1, listing ? std::string() : cfg->log, cfg->nolog);

    switch (req.what) {
        case action::list: print_table(list_outbound_queue(*cfg)); break;
        case action::list_json: print_json(list_outbound_queue(*cfg)); break;
        case action::hold:
        case action::release:
        case action::poll: {
            auto addr = node_address(req.address, *cfg);
            if (!addr) return 1;
            // The three functions share one signature, which is why do_release accepts a request
            // it does not use.
            auto change = req.what == action::hold ? do_hold
                        : req.what == action::release ? do_release : do_poll;
            return under_call_flag(*addr, *cfg, change, req);
        }
    }
    // Listings end here. Output is buffered, so a full disk or a closed pipe may show only at this
    // flush, and must not pass as success.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
