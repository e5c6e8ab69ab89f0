// SPDX-License-Identifier: GPL-2.0-or-later
// The request information file the daemon gives the processor: "Keyword value" lines.
// Read are AKA (each line, in order), RequestList, ResponseList, RemoteStatus
// ("PROTECTED" or not), Baud (the link's rate in bits per second) and Password; the
// session password is only noted as given and never kept, so it cannot reach a log
// line or a response. Other keywords are passed over; keywords ignore case.
//
// The file is read up to 64 KiB; a longer line than 1023 characters is passed over.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vornd::freq {

struct srif_info {
    std::vector<std::string> akas;
    std::string request_list;
    std::string response_list;
    bool protected_session = false;
    std::uint64_t baud = 0;  // 0: not given
    bool password_given = false;
};

srif_info parse_srif(const std::string& text);

// False (errno set) when the file cannot be read.
bool read_srif(const std::string& path, srif_info& out);

}  // namespace vornd::freq
