#include "RecordMemory.h"

namespace tq::sockix::recordmemory {

namespace {

// Every block has this size: enough for the record of any operation of the sockets
// (its completion with the caller's handler included) and its shared count.
constexpr std::size_t kBlockSize = 256;
// Freed blocks a thread keeps: a send and a receive in flight, each with its successor.
constexpr int kKept = 4;

// Plain data, so that reaching it costs no initialisation check.
struct Kept {
    void* blocks[kKept];
    int count;
    // Set once the thread's blocks are freed at its end: a record freed after that
    // (by another thread-local object's destructor) goes straight to operator delete.
    bool gone;
    bool cleanupArmed;
};

thread_local Kept t_kept;

// Frees the blocks a thread kept when it ends; made on the thread's first kept block.
struct Cleanup {
    bool armed = false;

    ~Cleanup()
    {
        t_kept.gone = true;
        while (t_kept.count > 0)
            ::operator delete(t_kept.blocks[--t_kept.count]);
    }
};

thread_local Cleanup t_cleanup;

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
    if (kept.gone || kept.count >= kKept) {
        ::operator delete(block);
        return;
    }
    if (!kept.cleanupArmed) {
        kept.cleanupArmed = true;
        t_cleanup.armed = true; // registers the thread's cleanup
    }
    kept.blocks[kept.count++] = block;
}

} // namespace tq::sockix::recordmemory
