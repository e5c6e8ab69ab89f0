// SPDX-License-Identifier: GPL-2.0-or-later
// Answering one request list: for each request, in order, the files it stands for
// (FILES, a magic name, or a name or wildcard), those of the asked time, each file
// once, while they fit the limits of the session's kind (protected or not). Each
// request that brings nothing, or less than it matched, gets a notice line: "NAME:
// not found", "NAME: wrong or missing password", "NAME: no newer file", "NAME: no
// older file" or "NAME: " and the limit it is over. A password given is never shown.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "freq/file_index.h"
#include "freq/freq_config.h"
#include "freq/request_list.h"

namespace vornd::freq {

struct answer_plan {
    std::vector<std::string> files;          // public files to send and leave in place
    std::optional<std::string> files_list;   // the cached file list, to send a copy of
    std::vector<std::string> notices;        // one line each, without a line end
    std::uint64_t bytes = 0;                 // of everything to send
};

struct session_kind {
    bool protected_session = false;
    std::uint64_t baud = 0;
};

answer_plan plan_answer(const freq_config& cfg, const file_index& index,
                        const std::vector<file_request>& requests, const session_kind& kind);

// The notice file's text for the notice lines (CR LF line ends).
std::string notice_text(const std::vector<std::string>& notices);

}  // namespace vornd::freq
