// SPDX-License-Identifier: GPL-2.0-or-later
// Small text helpers: bounded copies with the documented cut, case, case-insensitive
// compare and replace, name cleaning and case, number parsing and path parts.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornd {

inline constexpr std::size_t max_path_length = 259;

// Sets dest to at most size - 1 characters of src (the cut of a size-byte buffer).
void copy_bounded(std::string& dest, std::string_view src, std::size_t size);
// Appends so that dest holds at most size - 1 characters; nothing when already full.
void append_bounded(std::string& dest, std::string_view src, std::size_t size);
// The first `max` characters of a text.
std::string cut_text(std::string_view text, std::size_t max);

void to_lower(std::string& text);
void to_upper(std::string& text);
std::string lowered(std::string_view text);

// The difference of the first unequal pair after lowering both, or 0.
int compare_nocase(std::string_view a, std::string_view b);
int compare_nocase_n(std::string_view a, std::string_view b, std::size_t n);
inline bool equal_nocase(std::string_view a, std::string_view b) { return compare_nocase(a, b) == 0; }

// The number of single-character insertions, deletions, changes and swaps of two
// neighbours that turn one text into the other, ignoring case.
std::size_t edit_distance_nocase(std::string_view a, std::string_view b);

// Every occurrence of `what`, found ignoring case, replaced by `with`.
std::string replace_nocase(std::string_view text, std::string_view what, std::string_view with);

// Cuts the text at runs of white space into exactly `count` words (into `words`) and
// gives the rest of the text; with fewer words gives none (and `words` is empty).
std::optional<std::string> split_words(int count, std::vector<std::string>& words,
                                       std::string_view text);

// Control characters, "\", "/" and ":" become "_"; bytes from 128 up are kept.
void sanitize_name(std::string& name);

// `inboundcase`: 0 unchanged, 1 upper, 2 lower, 3 mixed ("Hello World.Pkt"). Gives
// what was done, for the log: "uppercase filename", "lowercase filename", "mixing
// filename case" or "nothing to do with filename case".
const char* set_name_case(std::string& name, int mode);

// "-..." is read as a signed decimal number, anything else as unsigned. On failure
// gives 0 and sets `error` to the reason; on success `error` is empty.
std::int64_t parse_number(const char* text, std::string& error);

// The text after the last "/", "\" or ":" (the whole path when there is none).
std::string_view base_name(std::string_view path);
// The position of the last "/" or "\", or none.
std::optional<std::size_t> last_separator(std::string_view path);
// The directory part of a path: up to its last "/" or "\" ("/" for a file in the
// root), or "." when it has none.
std::string directory_part(std::string_view path);

// printf into a text of at most size - 1 characters; a null "%s" argument prints as
// "<NULL>".
std::string format_bounded(std::size_t size, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::string format_bounded_v(std::size_t size, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

}  // namespace vornd
