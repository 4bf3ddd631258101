#pragma once

#include <cstddef>
#include <new>

namespace tq::sockix {

// Memory for the records of asynchronous operations. Every thread keeps a few freed
// blocks and hands them out again, so an operation started from a completion (the usual
// request-reply loop on the I/O thread) reuses the block its predecessor freed instead of
// going through malloc. A block may be freed on another thread than the one that took
// it; it then joins that thread's blocks. Larger requests go to operator new.
namespace recordmemory {

void* allocate(std::size_t size);
void deallocate(void* block, std::size_t size) noexcept;

} // namespace recordmemory

// Allocator over recordmemory, for std::allocate_shared.
template <class T>
struct RecordAllocator {
    using value_type = T;

    RecordAllocator() noexcept = default;
    template <class U>
    RecordAllocator(RecordAllocator<U> const&) noexcept
    {}

    T* allocate(std::size_t n) { return static_cast<T*>(recordmemory::allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { recordmemory::deallocate(p, n * sizeof(T)); }

    template <class U>
    bool operator==(RecordAllocator<U> const&) const noexcept
    {
        return true;
    }
};

} // namespace tq::sockix
