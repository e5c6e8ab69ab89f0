// SPDX-License-Identifier: GPL-2.0-or-later
// Completing a received file: the data file of its finished partial pair gets the
// announced time and moves into the session's inbound under a cleaned form of the
// announced name, under the next free variant when that name is taken (packets and
// arcmail always), or over the old file when an `overwrite` mask allows it. A mail
// packet may have its header addresses checked first and be renamed when they do not
// belong to the remote. A completed file is on stable storage before this returns.
#pragma once
#include <string>

#include "inbound/receiving.h"

namespace vornd {

struct config_set;

// The name a received file gets in the inbound: the announced (escaped) name decoded,
// its case set by `inboundcase` (0 save, 1 upper, 2 lower, 3 mixed), and cleaned so
// that it names one plain file inside the directory: control characters, "\", "/"
// and ":" become "_", a name of dots only becomes underscores, and a name too long
// for the directory is cut before its extension.
std::string inbound_file_name(const std::string& net_name, int inboundcase,
                              const std::string& directory);

// 1 when the file is now in the inbound (counted and logged with "rcvd:"); 0 when it
// could not be placed (its data stays in the partial pair) or when its name in the
// inbound could not be made safe with a sync of the directory (the file is there, not
// counted, and the pair is used up): either way the file must not be confirmed.
int complete_received_file(transfer_file& file, receiving_session& s, const config_set& cfg);

// The two halves of complete_received_file, for files made safe together: the first
// moves the data into the inbound (its path in `dest`) and removes the pair's header,
// with no sync; 0 when it could not be placed (the data stays in the pair). Once a sync
// of the inbound directory (and of the data before the move) has returned, the second
// counts the file, runs its arrival hook and logs "rcvd:".
int place_received_file(transfer_file& file, receiving_session& s, const config_set& cfg,
                        std::string& dest);
void count_received_file(const transfer_file& file, const std::string& dest, receiving_session& s);

// The `check-pkthdr` test of a received packet: when the header's origin is none of
// the remote's addresses (or cannot be read), the extension of `destination` becomes
// the configured one, cut to the old extension's length.
void check_packet_header(receiving_session& s, const std::string& net_name,
                         const std::string& data_path, std::string& destination,
                         const config_set& cfg);

}  // namespace vornd
