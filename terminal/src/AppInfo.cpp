/*
 * Defines the program's name, version and organization identity, and builds the window title by
 * joining the display name and the version.
 */
#include "AppInfo.h"

namespace appinfo {

const QString displayName = QStringLiteral("Tollvik");
const QString applicationName = QStringLiteral("Tollvik");
const QString applicationVersion = QStringLiteral("2.0.1");
const QString organizationName = QStringLiteral("Tessaro");
const QString organizationDomain = QStringLiteral("com");

QString windowTitle()
{
    return displayName + QStringLiteral(" - Version ") + applicationVersion;
}

} // namespace appinfo
