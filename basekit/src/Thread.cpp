#include "basekit/Thread.h"

#include "winshell/winshell.h"

namespace tq::basekit {

void setCurrentThreadName(std::string const& name)
{
    try {
        winshell::setCurrentThreadName(name);
    } catch (...) {
        // Naming is a debugging aid: a failure leaves the thread as it was.
    }
}

} // namespace tq::basekit
