// Linked into a start-up probe: a basekit that reports interface 202 (an older library
// than the program was built for). Takes the place of basekit's version functions.
#include "basekit/Version.h"

namespace tq::basekit {

unsigned int getInterfaceVersion()
{
    return 202;
}
std::string getVersion()
{
    return "2.4.3";
}
bool isCompatibleWithInterfaceVersion(unsigned int version)
{
    return version == 202;
}

} // namespace tq::basekit
