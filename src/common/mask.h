// SPDX-License-Identifier: GPL-2.0-or-later
// The wildcard matcher behind every mask setting: "?", "*", "[...]" classes with "!"
// and ranges, and "\" quoting. The whole text must match the whole pattern.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vornd {

bool match_mask(std::string_view pattern, std::string_view text, bool ignore_case);

// The first mask that matches the text ignoring case, or null.
const std::string* first_matching_mask(std::string_view text, const std::vector<std::string>& masks);

// File kinds by name, ignoring case.
bool is_packet_name(std::string_view name);    // *.pkt
bool is_request_name(std::string_view name);   // *.req
bool is_tic_name(std::string_view name);       // *.?ic
bool is_arcmail_name(std::string_view name);   // *.su? *.mo? *.tu? *.we? *.th? *.fr? *.sa?

}  // namespace vornd
