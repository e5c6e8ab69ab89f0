// SPDX-License-Identifier: GPL-2.0-or-later
// Checked allocation: running out of memory is a fatal log message, never a null
// pointer or an exception that escapes. New blocks are filled with 0xEE.
#pragma once
#include <cstddef>
#include <string>

namespace vornd {

void* checked_alloc(std::size_t size);
void* checked_realloc(void* block, std::size_t size);
char* checked_strdup(const char* text);
// Grows *text (from checked_alloc, or null) and appends the tail.
void checked_strcat(char** text, const char* tail);
void free_if_set(void* block);

// Logs "Not enough memory (failed to allocate %lu byte(s))" as fatal; does not return.
[[noreturn]] void out_of_memory(std::size_t size);

// The one place where a failing operator new (std::bad_alloc) becomes the fatal
// out-of-memory message: installs the handler for the whole process.
void install_out_of_memory_handler();

}  // namespace vornd
