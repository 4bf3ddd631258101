// Tollvik: a serial terminal for one Tessaro unit.

#include <QApplication>

#include "AppInfo.h"
#include "MainWindow.h"

#if defined(TOLLVIK_CRASH_REPORTER)
#include "CrashReporter_Win32.h"
#endif

int main(int argc, char* argv[])
{
#if defined(TOLLVIK_CRASH_REPORTER)
    // Windows build only; the macOS and Linux builds have no crash reporter.
    installCrashReporter();
#endif

    QCoreApplication::setAttribute(Qt::AA_UseStyleSheetPropagationInWidgetStyles, true);
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps, true);
    QCoreApplication::setOrganizationDomain(appinfo::organizationDomain);
    QCoreApplication::setOrganizationName(appinfo::organizationName);
    QCoreApplication::setApplicationName(appinfo::applicationName);
    QCoreApplication::setApplicationVersion(appinfo::applicationVersion);

    QApplication app(argc, argv);
    // Disabled fields show the unit's values: keep their text black.
    app.setStyleSheet(QStringLiteral("QLineEdit:disabled { color: black } QCheckBox:disabled { color: black }"));

    MainWindow window;
    window.setWindowTitle(appinfo::windowTitle());
    window.show();
    return app.exec();
}
