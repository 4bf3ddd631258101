// Thread priority, the same operation for the Linux and the macOS variant of basekit (both
// compile this file): levels of the Windows scheduler, mapped by the platform layer.
#include "basekit/Thread.h"

#include "winshell/winshell.h"

namespace tq::basekit {

bool setCurrentThreadPriority(ThreadPriority priority)
{
    int level = 0;
    switch (priority) {
    case ThreadPriority::Idle: level = -15; break;
    case ThreadPriority::Lowest: level = -2; break;
    case ThreadPriority::BelowNormal: level = -1; break;
    case ThreadPriority::Normal: level = 0; break;
    case ThreadPriority::AboveNormal: level = 1; break;
    case ThreadPriority::Highest: level = 2; break;
    case ThreadPriority::Realtime: level = 15; break;
    default: return false;
    }
    return winshell::setCurrentThreadPriority(level);
}

} // namespace tq::basekit
