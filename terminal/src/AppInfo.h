#pragma once
// Identity of the terminal program.

#include <QString>

namespace appinfo {

extern const QString displayName; // window title
extern const QString applicationName;
extern const QString applicationVersion;
extern const QString organizationName;
extern const QString organizationDomain;

// "<display name> - Version <version>"
QString windowTitle();

} // namespace appinfo
