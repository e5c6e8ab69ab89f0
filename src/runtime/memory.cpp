// SPDX-License-Identifier: GPL-2.0-or-later
#include "runtime/memory.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "log/log.h"

namespace vornd {
namespace {

constexpr unsigned char fresh_fill = 0xEE;

// Memory set aside at install time and given back when an allocation fails, so that
// the fatal message and the shutdown after it have room to run.
constexpr std::size_t reserve_size = 1 << 20;
void* reserve = nullptr;
std::atomic<bool> failing{false};
thread_local bool reporting = false;

[[noreturn]] void new_failed() {
    if (reporting) std::_Exit(1);  // the report itself ran out of memory
    if (failing.exchange(true)) {
        // Another thread is already reporting and ending the process.
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    reporting = true;
    std::free(reserve);
    reserve = nullptr;
    write_fatal("Not enough memory (failed to allocate memory for an object)");
}

}  // namespace

void out_of_memory(std::size_t size) {
    write_fatal("Not enough memory (failed to allocate %lu byte(s))", static_cast<unsigned long>(size));
}

void* checked_alloc(std::size_t size) {
    void* block = std::malloc(size ? size : 1);
    if (!block) out_of_memory(size);
    std::memset(block, fresh_fill, size);
    return block;
}

void* checked_realloc(void* block, std::size_t size) {
    void* grown = std::realloc(block, size ? size : 1);
    if (!grown) {
        write_fatal("Not enough memory (failed to realloc %p to %lu byte(s))", block,
                    static_cast<unsigned long>(size));
    }
    return grown;
}

char* checked_strdup(const char* text) {
    std::size_t length = std::strlen(text) + 1;
    char* copy = static_cast<char*>(checked_alloc(length));
    std::memcpy(copy, text, length);
    return copy;
}

void checked_strcat(char** text, const char* tail) {
    std::size_t have = *text ? std::strlen(*text) : 0;
    std::size_t add = std::strlen(tail);
    char* grown = static_cast<char*>(checked_realloc(*text, have + add + 1));
    std::memcpy(grown + have, tail, add + 1);
    *text = grown;
}

void free_if_set(void* block) {
    if (block) std::free(block);
}

void install_out_of_memory_handler() {
    if (!reserve) reserve = std::malloc(reserve_size);
    std::set_new_handler(new_failed);
}

}  // namespace vornd
