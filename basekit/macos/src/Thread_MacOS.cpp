// The macOS form of thread naming. Thread priority is the same operation on both systems
// (src/ThreadPriority.cpp).
#include "basekit/Thread.h"

#include "macsystem/macsystem.h"

namespace tq::basekit {

void setCurrentThreadName(std::string const& name)
{
    // Names the calling thread only; a name the system refuses (too long) leaves
    // the thread as it was. Naming is a debugging aid: nothing is reported.
    (void)macsystem::pthread_setname_np(name.c_str());
}

} // namespace tq::basekit
