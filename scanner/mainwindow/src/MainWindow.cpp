/*
 * Builds the main window from its designer form and wires its About, Quit and website actions to
 * lambdas owned by the Impl. The Impl restores the window's geometry and toolbar/dock state from
 * Settings when it is built and writes both back when it is destroyed. MainWindow owns the Impl
 * and destroys it first in its own destructor, so the save runs while the window is whole.
 */
#include "mainwindow/MainWindow.h"

#include "appinfo/AppInfo.h"
#include "mainwindow/MainWidget.h"
#include "settings/Settings.h"
#include "ui_MainWindow.h"

#include <QAction>
#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>

class MainWindow::Impl : public QObject, public Ui::MainWindow {
public:
    explicit Impl(QMainWindow* window);
    ~Impl() override;

    QMainWindow* window;
};

MainWindow::Impl::Impl(QMainWindow* window_)
    : window(window_)
{
    setupUi(window);
    actionAbout->setText(QStringLiteral("&About ") + QString::fromUtf8(appinfo::displayName));

    // The About box: the action's text as title (its ampersand shows as it is), then the
    // display name, the version and the copyright line.
    connect(actionAbout, &QAction::triggered, this, [this] {
        QMessageBox::about(window, actionAbout->text(),
                           QStringLiteral("%1\nVersion %2\n%3")
                               .arg(QString::fromUtf8(appinfo::displayName), QString::fromUtf8(appinfo::version),
                                    QString::fromUtf8(appinfo::copyright)));
    });
    // Closing goes through the window's normal close path instead of ending the application
    // directly.
    connect(actionQuit, &QAction::triggered, this, [this] { window->close(); });
    // TolerantMode lets QUrl accept slightly malformed URL text instead of rejecting it.
    connect(actionOpenWebsite, &QAction::triggered, this,
            [] { QDesktopServices::openUrl(QUrl(QString::fromUtf8(appinfo::websiteUrl), QUrl::TolerantMode)); });

    Settings* settings = Settings::getInstance();
    window->restoreGeometry(settings->getValue(Settings::Key::MainWindowGeometry).toByteArray());
    // Version 0 must match the saveState(0) in the destructor; restoreState ignores a state saved
    // under another version number.
    window->restoreState(settings->getValue(Settings::Key::MainWindowState).toByteArray(), 0);
}

MainWindow::Impl::~Impl()
{
    Settings* settings = Settings::getInstance();
    settings->setValue(Settings::Key::MainWindowGeometry, window->saveGeometry());
    settings->setValue(Settings::Key::MainWindowState, window->saveState(0));
}

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
    , m_impl(std::make_unique<Impl>(this))
{}

MainWindow::~MainWindow()
{
    // The Impl's destructor reads the window's geometry and state, so it runs here, while the
    // window and its child widgets still exist.
    m_impl.reset();
}
