// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/errors.h"

#include <atomic>
#include <cstring>
#include <new>
#include <mutex>
#include <string>

namespace vornd {

namespace {

// One fetched text. Entries are put at the head of the list and never change or go
// away, so readers walk the list without a lock.
struct error_text_entry {
    int code;
    std::string text;
    const error_text_entry* next;
};

std::atomic<const error_text_entry*> cache_head{nullptr};
std::mutex cache_mutex;  // serialises additions only

const error_text_entry* find_entry(int code, const error_text_entry* from,
                                   const error_text_entry* until) {
    for (const error_text_entry* e = from; e != until; e = e->next)
        if (e->code == code) return e;
    return nullptr;
}

std::string fetch_text(int code) {
    char buffer[256];
    // The GNU form gives either a constant text or the buffer it filled.
    std::string text = strerror_r(code, buffer, sizeof buffer);
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

}  // namespace

const char* system_error_text(int code) {
    const error_text_entry* seen = cache_head.load(std::memory_order_acquire);
    if (const error_text_entry* hit = find_entry(code, seen, nullptr)) return hit->text.c_str();

    std::lock_guard hold(cache_mutex);
    const error_text_entry* head = cache_head.load(std::memory_order_acquire);
    if (const error_text_entry* hit = find_entry(code, head, seen)) return hit->text.c_str();
    auto* entry = new (std::nothrow) error_text_entry{code, {}, head};
    if (!entry) return "Unknown W32 API error";
    try {
        entry->text = fetch_text(code);
    } catch (const std::bad_alloc&) {
        delete entry;
        return "Unknown W32 API error";
    }
    cache_head.store(entry, std::memory_order_release);
    return entry->text.c_str();
}

}  // namespace vornd
