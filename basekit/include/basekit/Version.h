#pragma once

#include <string>

namespace tq::basekit {

// The interface version this header set describes. Callers check it at start-up:
//   if (!basekit::isCompatibleWithInterfaceVersion(basekit::kInterfaceVersion)) ...
inline constexpr unsigned int kInterfaceVersion = 203;

// The interface version of the linked library (203).
unsigned int getInterfaceVersion();
// The version text of the linked library ("2.4.4").
std::string getVersion();
// True only for the library's own interface version.
bool isCompatibleWithInterfaceVersion(unsigned int version);

} // namespace tq::basekit
