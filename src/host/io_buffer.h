// SPDX-License-Identifier: GPL-2.0-or-later
// A byte buffer mapped straight from the system: a session's input and output buffers
// are 32 KiB each. Its bytes are not set when it is sized, so a page of it that the
// session never fills is never touched and costs no resident memory; and its pages go
// back to the system when it is freed, so the next session does not inherit pages
// that an earlier one filled, as blocks reused from the allocator's arenas would be.
// Bytes are only read after they are written. Any thread may use its own buffers.
#pragma once
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace vornd {

// Maps `bytes` of zero pages; null when the system has none to give.
void* map_pages(std::size_t bytes) noexcept;
// Gives back what map_pages gave for the same size.
void unmap_pages(void* block, std::size_t bytes) noexcept;

template <typename T>
struct page_allocator {
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = page_allocator<U>;
    };
    page_allocator() = default;
    template <typename U>
    page_allocator(const page_allocator<U>&) noexcept {}

    T* allocate(std::size_t n)
    {
        for (;;) {
            if (void* block = map_pages(n * sizeof(T))) return static_cast<T*>(block);
            // As operator new does: the process's handler (which ends the daemon with
            // its out-of-memory message), else std::bad_alloc.
            std::new_handler handler = std::get_new_handler();
            if (!handler) throw std::bad_alloc();
            handler();
        }
    }
    void deallocate(T* block, std::size_t n) noexcept { unmap_pages(block, n * sizeof(T)); }

    // Value-initialisation (what resize and the size constructor ask for) leaves the
    // bytes as the system gave them; other constructions go on as usual.
    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <typename U>
    bool operator==(const page_allocator<U>&) const noexcept { return true; }
};

using io_buffer = std::vector<unsigned char, page_allocator<unsigned char>>;

}  // namespace vornd
