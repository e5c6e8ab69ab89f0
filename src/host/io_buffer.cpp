// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/io_buffer.h"

#include <sys/mman.h>

#include <cstring>

namespace vornd {

// Keeps a buffer in pages mapped directly from the system. Resizing maps a new block, copies what
// fits and only then unmaps the old one, so a failed mapping leaves the buffer unchanged.
void* map_pages(std::size_t bytes) noexcept
{
    // mmap refuses a length of 0. unmap_pages makes the same change, so the sizes match.
    if (bytes == 0) bytes = 1;
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void unmap_pages(void* block, std::size_t bytes) noexcept
{
    if (block) ::munmap(block, bytes == 0 ? 1 : bytes);
}

void io_buffer::resize(std::size_t bytes)
{
    if (bytes == size_) return;
    unsigned char* block = nullptr;
    if (bytes > 0) {
        for (;;) {
            block = static_cast<unsigned char*>(map_pages(bytes));
            if (block) break;
            // As operator new does: the process's handler (which ends the daemon with
            // its out-of-memory message), else std::bad_alloc.
            std::new_handler handler = std::get_new_handler();
            if (!handler) throw std::bad_alloc();
            // A handler that returns may have freed memory, so the mapping is tried again.
            handler();
        }
        // Shrinking from 8 to 3 bytes copies 3; growing from 3 to 8 copies 3 and leaves the rest
        // untouched.
        if (size_ > 0) std::memcpy(block, block_, bytes < size_ ? bytes : size_);
    }
    release();
    block_ = block;
    size_ = bytes;
}

void io_buffer::release() noexcept
{
    if (block_) unmap_pages(block_, size_);
    block_ = nullptr;
    size_ = 0;
}

}  // namespace vornd
