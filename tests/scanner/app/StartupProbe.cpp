// Linked into start-up probes: TQ Kelvane's own main() with this file beside it. It
// watches the start-up from inside the process and reports on standard output, one line
// each:
//   APP <organisation domain>|<organisation>|<application>|<version>|<style-sheet attribute>
//   OBJLIST <path handed to varnlib>|<objects loaded>
//   BOX <icon>|<title>|<text with \n escaped>|<buttons>          (then presses Ok)
//   WINDOW <class>|<title>|<visible>                              (then closes it)
//   ICON <1 when the window's icon is drawn like the program icon, else 0>
// so a test can run the real start-up offscreen and check what a user would have seen.

#include "resources/Icons.h"
#include "varnlib/ObjectList.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QImage>
#include <QMainWindow>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

void say(QString const& line)
{
    std::fputs((line + "\n").toUtf8().constData(), stdout);
    std::fflush(stdout);
}

QString escaped(QString text)
{
    return text.replace("\\", "\\\\").replace("\n", "\\n");
}

void watch()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || w->property("probeSeen").toBool())
            continue;
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            box->setProperty("probeSeen", true);
            QStringList buttons;
            for (QAbstractButton* b : box->buttons())
                buttons << QString::number(static_cast<int>(box->standardButton(b)), 16);
            say(QString("BOX %1|%2|%3|%4")
                    .arg(static_cast<int>(box->icon()))
                    .arg(escaped(box->windowTitle()), escaped(box->text()), buttons.join(",")));
            if (QAbstractButton* ok = box->button(QMessageBox::Ok))
                ok->click();
            else
                box->reject();
        } else if (auto* mw = qobject_cast<QMainWindow*>(w)) {
            mw->setProperty("probeSeen", true);
            say(QString("WINDOW %1|%2|%3")
                    .arg(mw->metaObject()->className(), escaped(mw->windowTitle()))
                    .arg(mw->isVisible() ? 1 : 0));
            QImage const shown = mw->windowIcon().pixmap(64, 64).toImage();
            QImage const program = QIcon(QString::fromLatin1(resourceicons::program)).pixmap(64, 64).toImage();
            say(QString("ICON %1").arg(!shown.isNull() && shown == program ? 1 : 0));
            QTimer::singleShot(0, mw, [mw] { mw->close(); });
        }
    }
}

void startWatching()
{
    say(QString("APP %1|%2|%3|%4|%5")
            .arg(QCoreApplication::organizationDomain(), QCoreApplication::organizationName(),
                 QCoreApplication::applicationName(), QCoreApplication::applicationVersion())
            .arg(QCoreApplication::testAttribute(Qt::AA_UseStyleSheetPropagationInWidgetStyles) ? 1 : 0));
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, &watch);
    timer->start(20);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startWatching)

// Takes the place of varnlib's loader in the probe (the program's own call resolves to
// the definition in the executable): records the path, then loads the text as varnlib
// would.
namespace tq::varn::objectlist {

std::pair<Error, std::vector<std::string>> loadObjectListFromFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::pair<Error, std::vector<std::string>> result{Error::FileNotFound, {}};
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        result = loadObjectListFromText(text.str());
    }
    say(QString("OBJLIST %1|%2").arg(QString::fromStdString(path)).arg(allObjects().size()));
    return result;
}

} // namespace tq::varn::objectlist
