// Tollvik: a serial terminal for one Tessaro unit.

#include <QApplication>

#include "AppInfo.h"
#include "MainWindow.h"
#include "Startup.h"

#if defined(TOLLVIK_CRASH_REPORTER)
#include "CrashReporter_Win32.h"
#endif

int main(int argc, char* argv[])
{
#if defined(TOLLVIK_CRASH_REPORTER)
    // Windows build only; the macOS and Linux builds have no crash reporter.
    installCrashReporter();
#endif

    tollvik::prepareApplication();
    QApplication app(argc, argv);
    tollvik::styleApplication(app);

    MainWindow window;
    window.setWindowTitle(appinfo::windowTitle());
    window.show();
    return app.exec();
}
