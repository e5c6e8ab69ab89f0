// SPDX-License-Identifier: GPL-2.0-or-later
// The lines of a flow file that name a file still to send: lines that begin with "~"
// (sent) or "$" are passed over, one leading "#" or "^" (what to do with the file once
// sent) is dropped, and a line is read up to 261 characters. Used by the queue to size
// a flow file and by the outbound listing to show what it holds.
//
// Threads: any; the file is read with no lock, as other processes may write it.
#pragma once
#include <functional>
#include <string>

namespace vornd {

// Calls `each` with the path every pending line names, in file order. False when the
// flow file cannot be opened (errno set).
bool read_flow_lines(const std::string& flow_path,
                     const std::function<void(const std::string& listed)>& each);

}  // namespace vornd
