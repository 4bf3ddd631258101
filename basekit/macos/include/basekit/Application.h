#pragma once

#include <string>

namespace tq::basekit {

// The application's name (macOS build only): the main bundle's "CFBundleName",
// else its "CFBundleDisplayName", else the name the system gives the process. UTF-8.
std::string getApplicationName();

} // namespace tq::basekit
