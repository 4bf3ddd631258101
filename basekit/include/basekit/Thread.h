#pragma once

#include <cstdint>
#include <string>

namespace tq::basekit {

enum class ThreadPriority : std::uint32_t {
    Idle = 0,
    Lowest = 1,
    BelowNormal = 3,
    Normal = 5,
    AboveNormal = 7,
    Highest = 9,
    Realtime = 10,
};

// Names the calling thread for debuggers and system tools. Linux keeps 15 bytes of a
// name: a longer one is cut at a UTF-8 character boundary. Never throws.
void setCurrentThreadName(std::string const& name);

// Sets the calling thread's priority; true when the system accepted it. Any value
// not in ThreadPriority returns false without touching the thread. On Linux raising
// the priority above Normal needs the right to lower the nice value.
bool setCurrentThreadPriority(ThreadPriority priority);

} // namespace tq::basekit
