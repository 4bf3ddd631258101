/*
 * Sets up the program around its window in two steps. prepareApplication sets attributes and
 * identity, and must run before the QApplication constructor for the high-DPI attributes to take
 * effect. styleApplication then installs the style sheet on the existing application.
 */
#include "Startup.h"

#include <QApplication>

#include "AppInfo.h"

namespace tollvik {

void prepareApplication()
{
    QCoreApplication::setAttribute(Qt::AA_UseStyleSheetPropagationInWidgetStyles, true);
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    QCoreApplication::setOrganizationDomain(appinfo::organizationDomain);
    QCoreApplication::setOrganizationName(appinfo::organizationName);
    QCoreApplication::setApplicationName(appinfo::applicationName);
    QCoreApplication::setApplicationVersion(appinfo::applicationVersion);
}

void styleApplication(QApplication& app)
{
    // Disabled fields show the unit's values: keep their text black.
    app.setStyleSheet(QStringLiteral("QLineEdit:disabled { color: black } QCheckBox:disabled { color: black }"));
}

} // namespace tollvik
