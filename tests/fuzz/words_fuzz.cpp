// SPDX-License-Identifier: GPL-2.0-or-later
// The word reader and the wire escapes: the first byte picks the flags, the rest is a
// line read word by word; escaping any text and unescaping it gives the text back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/words.h"

using namespace vornd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    int flags = data[0] & 7;
    std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string_view separators = (data[0] & 8) ? std::string_view(" ,") : word_blanks;
    for (int n = 1; n <= 70; ++n)
        if (!get_word(line, n, flags, separators, word_blanks)) break;
    get_word(line, 0, flags, separators, word_blanks);
    get_word(line, -1, flags, separators, word_blanks);

    for (int options : {0, int(escape_controls), int(escape_spaces), escape_controls | escape_spaces}) {
        std::string escaped = escape_text(line, options);
        if (unescape_text(escaped) != line) __builtin_trap();
    }
    unescape_text(line);
    return 0;
}
