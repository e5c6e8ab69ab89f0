// SPDX-License-Identifier: GPL-2.0-or-later
// Partial files: a file on its way in lives in the temporary inbound as a pair that
// shares an eight-digit hexadecimal base name, a one-line header (".hr": announced
// name, size, time and the remote's address) and the data received so far (".dt").
// A pair outlives a broken session, so a later session with the same remote resumes
// it; stale, duplicate and finished sessions' pairs are cleaned up during searches.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/address.h"
#include "host/files.h"
#include "inbound/receiving.h"

namespace vornd {

struct config_set;

// find_tmp_name results.
constexpr int tmp_none = 0;     // none (or clean-up mode)
constexpr int tmp_found = 1;    // an existing pair; the ".dt" path is given
constexpr int tmp_created = 2;  // a new pair; the ".dt" path is given

// Where the pairs of this session live: `temp-inbound` when set, else the inbound.
std::string partial_directory(const receiving_session& s, const config_set& cfg);

// The header's address text: the first remote address, or "0:0/0.0@unknown".
std::string partial_address_text(const std::vector<ftn_address>& addresses);

// Searches the pair of `file` (cleaning up on the way) and makes a new one when there
// is none. With `file` null only cleans up: the pairs of the accepted remote
// addresses are removed, unless the session refuses files after a local failure.
int find_tmp_name(std::string& dt_path, const transfer_file* file, receiving_session& s,
                  const config_set& cfg);

// Claims a fresh base name by exclusive creation of its header and writes the header
// line; 1 with `hr_path` set, or 0 (logged; nothing left behind).
int create_tmp_name(std::string& hr_path, const transfer_file& file,
                    const std::vector<ftn_address>& addresses, const std::string& dir);

// 1 when `kill-old-partial-files` is set and the pair is older than that; a pair
// whose data has the full announced size (size -1: unknown) is never old.
int partial_is_old(const std::string& hr_path, const char* name, int64_t size,
                   const config_set& cfg);

// Deletes the ".dt" and then the ".hr" file of the pair that `path` names (either).
void remove_partial(const std::string& path);

// The pair of the session's incoming file (`s.in`) opened for appending at its end,
// with `s.in.path` set to the ".dt" path; null when the file cannot be received now
// (the reason is logged): no pair, a busy owner, or too little free space.
unique_file open_partial(receiving_session& s, const config_set& cfg);

// The existing pair of `file`, never a new one: tmp_found with the ".dt" path, or
// tmp_none.
int find_existing_partial(std::string& dt_path, const transfer_file& file,
                          receiving_session& s, const config_set& cfg);

// Removes the pair of `file`: 1, or 0 ("missing tmp file for %s!") when none exists.
int reject_partial(const transfer_file& file, receiving_session& s, const config_set& cfg);

// find_tmp_name in clean-up mode.
void cleanup_partials(receiving_session& s, const config_set& cfg);

// After a good session: removes the partial files of the session's remote addresses.
void remove_session_partials(receiving_session& s, const config_set& cfg);

// Syncs a directory, so that its entries made or renamed so far survive a power
// loss; false (logged) on failure.
bool sync_directory(const std::string& dir);

// The pair's other file: `path` with its extension (".hr" or ".dt") replaced by `ext`.
std::string partial_sibling(const std::string& path, const char* ext);

}  // namespace vornd
