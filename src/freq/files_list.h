// SPDX-License-Identifier: GPL-2.0-or-later
// The file list a remote gets for the built-in name FILES: every searched public
// directory under its own heading, each file with its size and date, then the magic
// names without a password. Lines end with CR LF. It is written to the cache
// directory ("FILES.TXT", files_list_path) when first asked for and kept until the
// index is saved anew (current_index removes it then).
#pragma once
#include <optional>
#include <string>

#include "freq/file_index.h"
#include "freq/freq_config.h"

namespace vornd::freq {

std::string files_list_text(const freq_config& cfg, const file_index& index);

// The cached list's path, written from `index` when it is missing; none (errno set)
// when it cannot be written.
std::optional<std::string> cached_files_list(const freq_config& cfg, const file_index& index);

}  // namespace vornd::freq
