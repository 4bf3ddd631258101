// Process entry of TQ Kelvane: checks the two libraries' interfaces, gives the
// application its identity and icon, loads varnlib's object list from the resources folder,
// then shows the main window and runs the event loop until it closes.

#include "appinfo/AppInfo.h"
#include "mainwindow/MainWindow.h"
#include "resources/Icons.h"

#include "basekit/SpecialPath.h"
#include "basekit/Version.h"
#include "varnlib/ObjectList.h"
#include "varnlib/Version.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QString>

#include <memory>
#include <string>

namespace {

constexpr unsigned varnInterface = 302;
constexpr unsigned basekitInterface = 203;

// Shows the interface mismatch of one library; the caller then ends with 1. The
// application object must exist for the box; it is made here when it does not yet.
void interfaceFailure(int& argc, char** argv, char const* word, unsigned expected, QString const& runningVersion,
                      unsigned running)
{
    std::unique_ptr<QApplication> app;
    if (!QApplication::instance())
        app = std::make_unique<QApplication>(argc, argv);
    QMessageBox box(QMessageBox::Critical, QString("%1 interface version invalid").arg(word),
                    QString("Compiled with interface v%1 (%2 v%3)\nbut running interface v%4")
                        .arg(expected)
                        .arg(word, runningVersion)
                        .arg(running),
                    QMessageBox::Ok);
    box.exec();
}

} // namespace

int main(int argc, char** argv)
{
    if (!tq::varn::isCompatibleWithInterfaceVersion(varnInterface)) {
        interfaceFailure(argc, argv, "varn", varnInterface, QString::fromUtf8(tq::varn::getVersion()),
                         tq::varn::getInterfaceVersion());
        return 1;
    }
    if (!tq::basekit::isCompatibleWithInterfaceVersion(basekitInterface)) {
        interfaceFailure(argc, argv, "basekit", basekitInterface, QString::fromStdString(tq::basekit::getVersion()),
                         tq::basekit::getInterfaceVersion());
        return 1;
    }

    QCoreApplication::setAttribute(Qt::AA_UseStyleSheetPropagationInWidgetStyles, true);
    QCoreApplication::setOrganizationDomain(appinfo::organizationDomain);
    QCoreApplication::setOrganizationName(appinfo::organizationName);
    QCoreApplication::setApplicationName(appinfo::displayName);
    QCoreApplication::setApplicationVersion(appinfo::version);

    QApplication app(argc, argv);
    // The program icon, for every window's title bar and the task bar.
    QApplication::setWindowIcon(QIcon(QString::fromLatin1(resourceicons::program)));

    // The resources folder always ends in "/" ("/" itself when none was found).
    std::string const objectList = tq::basekit::getSpecialPath(tq::basekit::SpecialPathType::Resources) + "/obj_tq.eol";
    (void)tq::varn::objectlist::loadObjectListFromFile(objectList);

    int result = 0;
    {
        MainWindow window(nullptr);
        window.setWindowTitle(QString("%1 - Version %2").arg(appinfo::displayName, appinfo::version));
        window.show();
        result = QApplication::exec();
    }
    return result;
}
