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

namespace vornd {

// Maps `bytes` of zero pages; null when the system has none to give.
void* map_pages(std::size_t bytes) noexcept;
// Gives back what map_pages gave for the same size.
void unmap_pages(void* block, std::size_t bytes) noexcept;

// The buffer itself: a block of pages of a fixed size, moved but never copied.
// Sizing it maps fresh pages (keeping the bytes it already had) and touches none of
// the new ones; an empty buffer maps nothing.
class io_buffer {
public:
    io_buffer() noexcept = default;
    explicit io_buffer(std::size_t bytes) { resize(bytes); }
    io_buffer(io_buffer&& other) noexcept
        : block_(std::exchange(other.block_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    io_buffer& operator=(io_buffer&& other) noexcept
    {
        if (this != &other) {
            release();
            block_ = std::exchange(other.block_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    io_buffer(const io_buffer&) = delete;
    io_buffer& operator=(const io_buffer&) = delete;
    ~io_buffer() { release(); }

    // Maps `bytes` (throws std::bad_alloc, after the process's new handler, when the
    // system has none to give); the first min(old, new) bytes are kept.
    void resize(std::size_t bytes);

    unsigned char* data() noexcept { return block_; }
    const unsigned char* data() const noexcept { return block_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    unsigned char& operator[](std::size_t at) noexcept { return block_[at]; }
    const unsigned char& operator[](std::size_t at) const noexcept { return block_[at]; }
    unsigned char* begin() noexcept { return block_; }
    unsigned char* end() noexcept { return block_ + size_; }

private:
    void release() noexcept;

    unsigned char* block_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace vornd
