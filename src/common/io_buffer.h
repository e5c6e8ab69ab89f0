// A byte buffer whose bytes are not set when it is sized: a session's input and output
// buffers are 32 KiB each, and a page of them that the session never fills is never
// touched, so it costs no resident memory. Bytes are only read after they are written.
#pragma once
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace vornd {

template <typename T>
struct uninitialized_allocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = uninitialized_allocator<U>;
    };
    uninitialized_allocator() = default;
    template <typename U>
    uninitialized_allocator(const uninitialized_allocator<U>&) noexcept {}

    // Value-initialisation (what resize and the size constructor ask for) leaves the
    // bytes as the allocator gave them; other constructions go on as usual.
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
};

using io_buffer = std::vector<unsigned char, uninitialized_allocator<unsigned char>>;

}  // namespace vornd
