// The macOS form of thread naming. Thread priority is the same operation on both
// systems (levels of the Windows scheduler, mapped by the platform layer).
#include "basekit/Thread.h"

#include "macsystem/macsystem.h"
#include "winshell/winshell.h"

namespace tq::basekit {

void setCurrentThreadName(std::string const& name)
{
    // Names the calling thread only; a name the system refuses (too long) leaves
    // the thread as it was. Naming is a debugging aid: nothing is reported.
    (void)macsystem::pthread_setname_np(name.c_str());
}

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
