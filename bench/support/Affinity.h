// The CPU affinity a benchmark started with, put back when a pinned part ends.
#pragma once

#include <sched.h>

namespace tqbench {

// Remembers the calling thread's CPU mask at construction and restores it on
// destruction (threads started in between keep the mask they were given).
class SavedAffinity {
public:
    SavedAffinity()
    {
        CPU_ZERO(&m_mask);
        m_saved = sched_getaffinity(0, sizeof(m_mask), &m_mask) == 0;
    }
    ~SavedAffinity()
    {
        if (m_saved)
            sched_setaffinity(0, sizeof(m_mask), &m_mask);
    }
    SavedAffinity(SavedAffinity const&) = delete;
    SavedAffinity& operator=(SavedAffinity const&) = delete;

private:
    cpu_set_t m_mask;
    bool m_saved = false;
};

} // namespace tqbench
