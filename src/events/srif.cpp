// SPDX-License-Identifier: GPL-2.0-or-later
#include "events/srif.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/mask.h"
#include "common/text.h"
#include "config/config_set.h"
#include "events/command_macros.h"
#include "events/event_context.h"
#include "events/file_events.h"
#include "events/response_list.h"
#include "host/files.h"
#include "log/log.h"
#include "outbound/names.h"
#include "runtime/file_actions.h"

namespace vornd {
namespace {

// Requests kept for the end of a batch, at most; later ones are answered at once.
constexpr size_t max_kept_requests = 256;

// Matches a received file against the configured events and has an external processor answer it
// where the command holds *S in either case. srif_fill decides entry by entry between running,
// keeping and answering at once, while srif_answer_kept goes through the entries again for a path
// kept earlier. Both reach answer_request, which writes the information file, runs the command and
// reads the response list into the context's queue.
bool is_processor(const std::string& command)
{
    return lowered(command).find("*s") != std::string::npos;
}

void delete_if_present(const std::string& path)
{
    if (file_exists(path)) delete_file(path);
}

void answer_request(event_context& ctx, const event_entry& e, const std::string& path,
                    const config_set& cfg)
{
    srif_paths paths;
    // The empty list is ruled out first because front() on it is undefined. Returning here leaves
    // the request file in place.
    if (ctx.peer.accepted.empty() || !mksrifpaths(ctx.peer.accepted.front(), paths, cfg)) {
        write_log(1, "mksrifpaths: error");
        return;
    }
    std::string command = replace_nocase(e.command, "*S", paths.srif);
    // A list left from an earlier run must not be taken for this processor's answer.
    delete_if_present(paths.response);
    make_parent_path(paths.srif);  // a point's directory may not exist yet
    // The processor runs only once the information file is written in full. It is run with true
    // instead of the entry's own immediate setting, because its response list is read just below.
    if (!write_srif(paths.srif, ctx.peer, path, paths.response)) {
        write_log(1, "srif_fill: error");
    } else if (event_run(ctx.delayed, command, path, ctx.peer, true)) {
        delete_if_present(path);  // another processor may have answered it already
    }
    // Reached after a failure as well: with no list on disk, parse_response logs the open error
    // and queues nothing.
    parse_response(ctx.queue, paths.response, ctx.peer.accepted.front(), cfg);
    delete_if_present(paths.srif);
    delete_if_present(paths.response);
}

void keep_for_batch_end(event_context& ctx, const std::string& path)
{
    auto& kept = ctx.received_files;
    // Several processor entries can match one file. One copy of the path is enough, since
    // srif_answer_kept tries every entry for each kept path.
    if (std::find(kept.begin(), kept.end(), path) == kept.end()) kept.push_back(path);
}

bool matches(const event_entry& e, const std::string& path)
{
    return !e.command.empty() && match_mask(e.mask, path, true);
}

}  // namespace

bool mksrifpaths(const ftn_address& addr, srif_paths& out, const config_set& cfg)
{
    std::string name = outbound_name(addr, cfg);
    if (name.empty()) return false;
    out.srif = cut_text(name + ".srf", max_path_length);
    out.response = cut_text(name + ".rsp", max_path_length);
    return true;
}

std::string srif_sysop_text(std::string_view announced)
{
    std::string text;
    for (char c : announced) {
        // Where char is signed, a byte such as 0xE9 would compare as negative and be dropped; as
        // unsigned it is 233 and stays. A newline (0x0A) is dropped, so a name cannot add a line
        // to the information file.
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7f) text += c;
    }
    return text;
}

bool write_srif(const std::string& srif_path, const event_peer& peer,
                const std::string& request_path, const std::string& response_path)
{
    unique_fd fd;
    if (rewrite_own_file(srif_path, fd, 0666) != 0) return false;
    unique_file out(::fdopen(fd.get(), "w"));
    if (!out) return false;
    // From here the stream owns the descriptor; without the release it would be closed twice. When
    // fdopen fails, fd still owns it and closes it.
    fd.release();
    std::FILE* f = out.get();
    std::fprintf(f, "Sysop %s\n", srif_sysop_text(peer.sysop).c_str());
    for (const ftn_address& a : peer.accepted)
        std::fprintf(f, "AKA %s\n", command_address_text(a).c_str());
    std::fprintf(f, "Baud 115200\n");
    std::fprintf(f, "Time -1\n");
    std::fprintf(f, "RequestList %s\n", request_path.c_str());
    std::fprintf(f, "ResponseList %s\n", response_path.c_str());
    std::fprintf(f, "RemoteStatus %s\n", peer.protected_session ? "PROTECTED" : "UNPROTECTED");
    std::fprintf(f, "SystemStatus %s\n", peer.listed ? "LISTED" : "UNLISTED");
    std::fprintf(f, "CallerID %s\n", command_host_text(peer).c_str());
    std::fprintf(f, "SessionType OTHER\n");
    bool written = std::ferror(f) == 0;
    // Buffered text may fail to reach the disk only at the close, so both results count. fclose
    // stands first so that the stream is closed even after an earlier write error.
    return std::fclose(out.release()) == 0 && written;
}

void srif_fill(event_context& ctx, const std::string& path, bool announced,
               const config_set& cfg)
{
    for (const event_entry& e : cfg.events) {
        if (!matches(e, path)) continue;
        // An ordinary command is handed on whatever was announced. For a processor, a new path
        // arriving with 255 kept becomes the 256th, and the next one after it is answered now.
        if (!is_processor(e.command))
            event_run(ctx.delayed, e.command, path, ctx.peer, e.immediate);
        else if (!announced && ctx.received_files.size() < max_kept_requests)
            keep_for_batch_end(ctx, path);
        else
            answer_request(ctx, e, path, cfg);
    }
}

void srif_answer_kept(event_context& ctx, const std::string& path, const config_set& cfg)
{
    for (const event_entry& e : cfg.events)
        if (matches(e, path) && is_processor(e.command)) answer_request(ctx, e, path, cfg);
}

}  // namespace vornd
