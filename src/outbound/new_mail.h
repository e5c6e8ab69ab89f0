// SPDX-License-Identifier: GPL-2.0-or-later
// Where new mail for other nodes can appear in the outbound, and which new entries
// make a node due for a call: the knowledge a watch for new mail needs, without the
// watching itself. A directory the outbound scan enters is listed here, and an entry
// counts as new mail when the scan would queue it for a node that is not on hold.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "common/address.h"

namespace vornd {

struct config_set;

struct mail_dir {
    enum class kind { root, zone, point, box, box_parent };
    kind what = kind::root;
    std::string path;
    // root: the domain (name only); zone and point: the scan's filter for the
    // directory's entries; box: the address the box is for.
    ftn_address address;
    // box_parent: the boxes that do not exist yet, by their name in this directory.
    std::vector<std::pair<std::string, ftn_address>> missing_boxes;
};

// Every directory to watch now: each domain's outbound directory with its zone (or
// 4D) and point directories, every box of a node in the node table that exists, and
// the directory that would hold each box that does not exist yet.
std::vector<mail_dir> mail_dirs(const config_set& cfg);

// The directories to watch that a new directory `name` in `parent` brings: a zone
// directory with the point directories it already holds, a point directory, or a
// box. Empty when the scan would not enter it.
std::vector<mail_dir> mail_dirs_in(const mail_dir& parent, const std::string& name,
                                   const config_set& cfg);

// Whether a file `name` that appeared in `dir` is new mail to call for: netmail, a
// flow file (a poll among them) or a file request for a known node, or a file in a
// box, and the node is not on hold.
bool is_mail_to_call(const mail_dir& dir, const std::string& name, const config_set& cfg);

// Whether the removal of `name` from `dir` may let mail be called: it was a busy or
// call flag, and its node, not on hold, has netmail, a flow file or a file request
// waiting beside it in the same directory.
bool is_flag_before_mail(const mail_dir& dir, const std::string& name, const config_set& cfg);

}  // namespace vornd
