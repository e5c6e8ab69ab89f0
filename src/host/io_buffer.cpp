// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/io_buffer.h"

#include <sys/mman.h>

namespace vornd {

void* map_pages(std::size_t bytes) noexcept
{
    if (bytes == 0) bytes = 1;
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void unmap_pages(void* block, std::size_t bytes) noexcept
{
    if (block) ::munmap(block, bytes == 0 ? 1 : bytes);
}

}  // namespace vornd
