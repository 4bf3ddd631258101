#include "MainWindow.h"

#include "AppInfo.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QUrl>

class MainWindow::Impl {
public:
  explicit Impl(QMainWindow* w) : window(w) {
    if (window->objectName().isEmpty())
      window->setObjectName("MainWindow");
    window->resize(1530, 600);
    window->setWindowTitle(QCoreApplication::translate("MainWindow", "MainWindow"));

    // Actions, menus and the label are created with the window or the menu bar as parent, so Qt
    // deletes them with the window.
    auto* actionAbout = new QAction(window);
    actionAbout->setObjectName("actionAbout");
    // The About and Quit roles let Qt move these entries into the application menu on macOS.
    actionAbout->setMenuRole(QAction::AboutRole);
    actionAbout->setText(QCoreApplication::translate("MainWindow", "&About ") + appinfo::displayName);
    auto* actionQuit = new QAction(window);
    actionQuit->setObjectName("actionQuit");
    actionQuit->setMenuRole(QAction::QuitRole);
    actionQuit->setText(QCoreApplication::translate("MainWindow", "&Quit"));
    auto* actionOpenWebsite = new QAction(window);
    actionOpenWebsite->setObjectName("actionOpenWebsite");
    actionOpenWebsite->setText(QCoreApplication::translate("MainWindow", "&Open Tessaro website"));

    auto* centre = new QLabel(window);
    centre->setObjectName("centralwidget");
    centre->setAlignment(Qt::AlignCenter);
    window->setCentralWidget(centre);

    auto* menubar = new QMenuBar(window);
    menubar->setObjectName("menubar");
    menubar->setGeometry(QRect(0, 0, 1530, 25));
    auto* menuFile = new QMenu(menubar);
    menuFile->setObjectName("menuFile");
    menuFile->setTitle(QCoreApplication::translate("MainWindow", "&File"));
    auto* menuHelp = new QMenu(menubar);
    menuHelp->setObjectName("menuHelp");
    menuHelp->setTitle(QCoreApplication::translate("MainWindow", "&Help"));
    window->setMenuBar(menubar);
    menubar->addAction(menuFile->menuAction());
    menubar->addAction(menuHelp->menuAction());
    menuFile->addAction(actionQuit);
    menuHelp->addAction(actionAbout);
    menuHelp->addAction(actionOpenWebsite);

    // window is the context object, so these connections end when the window is destroyed.
    QObject::connect(actionQuit, &QAction::triggered, window, [this] { window->close(); });
    QObject::connect(actionOpenWebsite, &QAction::triggered, window,
                     [] { QDesktopServices::openUrl(QUrl(appinfo::websiteUrl, QUrl::TolerantMode)); });
    QObject::connect(actionAbout, &QAction::triggered, window, [this, actionAbout] {
      QMessageBox::about(window, actionAbout->text(),
                         QString("%1 %2\n%3").arg(appinfo::displayName, appinfo::version, appinfo::copyright));
    });
  }

  QMainWindow* window;
};

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), impl(std::make_unique<Impl>(this)) {}

// Defined here, where Impl is a complete type, because the unique_ptr deleter needs the full type.
// The explicit reset destroys Impl before the QMainWindow base is torn down.
MainWindow::~MainWindow() {
  impl.reset();
}
