// SPDX-License-Identifier: GPL-2.0-or-later
// Writing a cache file so that readers see the old one or the new one whole: the text
// goes to a new name beside it, which is then renamed over the file.
#pragma once
#include <string>
#include <string_view>

namespace vornd::freq {

// False (errno set) when the file cannot be written; nothing is left behind then.
bool replace_file(const std::string& path, std::string_view text);

}  // namespace vornd::freq
