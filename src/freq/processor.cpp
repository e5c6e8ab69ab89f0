// SPDX-License-Identifier: GPL-2.0-or-later
#include "freq/processor.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "freq/answer.h"
#include "freq/bounded_read.h"
#include "freq/file_index.h"
#include "freq/freq_config.h"
#include "freq/request_list.h"
#include "freq/response_writer.h"
#include "freq/srif_info.h"

namespace vornd::freq {
namespace {

// Takes one request from the information file to a written response list, each step using what the
// one before produced. A configuration or information file that cannot be read, or a missing
// response path, ends the run before old copies are swept or the index is asked for. A request
// list that cannot be read does not: it is answered as if nothing had been asked.
constexpr std::size_t max_request_list_size = 64 * 1024;
// Two days, 172800 seconds; subtracted from the present time it gives the limit for sweep_copies.
constexpr std::time_t copies_kept_seconds = 2 * 24 * 3600;

int fail(int status, const std::string& why)
{
    std::fprintf(stderr, "vornd-freq: %s\n", why.c_str());
    return status;
}

}  // namespace

int run_processor(const std::string& config_path, const std::string& srif_path)
{
    freq_config cfg;
    std::string error;
    if (!read_freq_config(config_path, cfg, error)) return fail(2, error);
    srif_info srif;
    // The message is built from errno, so nothing that could change it may come between the failed
    // read and this.
    if (!read_srif(srif_path, srif)) return fail(1, srif_path + ": " + std::strerror(errno));
    if (srif.response_list.empty()) return fail(1, srif_path + ": no ResponseList line");
    std::string request_text;
    // Whatever a failed read left in the text is dropped, so part of a list is never answered as
    // if it were the whole.
    if (srif.request_list.empty() ||
        !read_bounded(srif.request_list, max_request_list_size, request_text))
        request_text.clear();  // answered as an empty request
    std::vector<file_request> requests = parse_request_list(request_text);

    sweep_copies(cfg, std::time(nullptr) - copies_kept_seconds);
    index_use use;
    file_index index = current_index(cfg, use);
    session_kind kind{srif.protected_session, srif.baud};
    answer_plan plan = plan_answer(cfg, index, requests, kind);
    bool written = write_response(cfg, plan, srif.response_list, error);
    // The file list counts as one more file: three public files and the list are shown as 4. Only
    // the first AKA is named, or "?" when the information file gave none.
    std::fprintf(stderr,
                 "vornd-freq: %s (%s): %zu request(s), %zu file(s) of %" PRIu64
                 " bytes, %zu not served%s\n",
                 srif.akas.empty() ? "?" : srif.akas.front().c_str(),
                 srif.protected_session ? "protected" : "unprotected", requests.size(),
                 plan.files.size() + (plan.files_list ? 1 : 0), plan.bytes, plan.notices.size(),
                 use.listed ? ", index updated" : "");
    if (!written) return fail(1, error);
    return 0;
}

}  // namespace vornd::freq
