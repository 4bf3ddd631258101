#include "RecordMemory.h"

namespace tq::sockix::recordmemory {

namespace {

// Every block has this size: enough for the record of any operation of the sockets
// (its completion with the caller's handler included) and its shared count.
constexpr std::size_t kBlockSize = 256;
// Freed blocks a thread keeps: a send and a receive in flight, each with its successor.
constexpr int kKept = 4;

struct Kept {
    void* blocks[kKept] = {};
    int count = 0;
    // Set once the thread's blocks are freed at its end: a record freed after that
    // (by another thread-local object's destructor) goes straight to operator delete.
    bool gone = false;

    ~Kept()
    {
        gone = true;
        while (count > 0)
            ::operator delete(blocks[--count]);
    }
};

thread_local Kept t_kept;

} // namespace

void* allocate(std::size_t size)
{
    if (size > kBlockSize)
        return ::operator new(size);
    Kept& kept = t_kept;
    if (kept.count > 0)
        return kept.blocks[--kept.count];
    return ::operator new(kBlockSize);
}

void deallocate(void* block, std::size_t size) noexcept
{
    if (size > kBlockSize) {
        ::operator delete(block);
        return;
    }
    Kept& kept = t_kept;
    if (!kept.gone && kept.count < kKept) {
        kept.blocks[kept.count++] = block;
        return;
    }
    ::operator delete(block);
}

} // namespace tq::sockix::recordmemory
