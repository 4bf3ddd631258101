/*
 * Reports the library version string and interface number; only an exactly equal interface number
 * counts as compatible.
 */
#include "basekit/Version.h"

namespace tq::basekit {

namespace {
constexpr unsigned int libraryInterfaceVersion = 203;
constexpr char const* libraryVersion = "2.4.4";
} // namespace

unsigned int getInterfaceVersion()
{
    return libraryInterfaceVersion;
}

std::string getVersion()
{
    return libraryVersion;
}

bool isCompatibleWithInterfaceVersion(unsigned int version)
{
    return version == libraryInterfaceVersion;
}

} // namespace tq::basekit
