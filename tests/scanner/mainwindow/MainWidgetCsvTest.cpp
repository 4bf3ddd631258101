// The table's CSV export, byte for byte, from the widget's table of a simulated fleet: the
// save dialog is Qt's own (no native dialog on the offscreen platform), found while it is
// open, and answered by typing the path into its file name field.
#include "MainWidgetFleetTesting.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

using mwtest::waitFor;

namespace {

// A home folder of the suite's own, so that the desktop folder the export starts in (made
// and removed by the tests) is never the user's. Set during this file's static
// initialisation, which runs before that of the settings library linked after it, where the
// desktop folder is read; SetUp checks that it took. Removed when the process ends (also
// after the test listing of the build, which runs no test).
char homeFolder[] = "/tmp/tq-csv-home-XXXXXX";
std::string const kHome = [] {
    if (::mkdtemp(homeFolder) == nullptr)
        return std::string();
    ::setenv("HOME", homeFolder, 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(homeFolder, ignored);
    });
    return std::string(homeFolder);
}();

// Names that need quoting (';' and '"'), and a unit in redundant mode.
constexpr char const* kFleetJson = R"({
  "fileservers": false,
  "units": [
    {"mac": "02:54:51:00:00:01", "ip": "10.77.0.10",
     "objects": {"DEV_TYPE": 1, "DEV_NAME": "VR-1", "DEV_UNIT_NAME": "Plain", "DEV_SERIAL": "S-0001"}},
    {"mac": "02:54:51:00:00:02", "ip": "10.77.0.11",
     "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9", "DEV_UNIT_NAME": "Semi;colon", "DEV_SERIAL": "S-0002"}},
    {"mac": "02:54:51:00:00:03", "ip": "10.77.0.12",
     "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9", "DEV_UNIT_NAME": "Say \"hi\"", "DEV_SERIAL": "S-0003"}},
    {"mac": "02:54:51:00:00:04", "ip": "10.77.0.13",
     "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9", "DEV_UNIT_NAME": "Red", "DEV_SERIAL": "S-0004",
                 "SYS_NETWORK_MODE_TARGET": 1},
     "redundant": {"primary": {"ip": "10.77.0.13"}, "secondary": {"ip": "10.78.0.13"}}}
  ]
})";

QByteArray const kHeader = "Type;Name;Preset/Config;MAC Address;IP Address;Firmware;Serial Number;Redundancy\n";

// What the save dialog showed.
struct SaveDialog {
    bool shown = false;
    QString title;
    QString directory;
    QString fileName; // filled in when the dialog opened
    QStringList filters;
    QWidget* parent = nullptr;
    QList<tq::testsupport::ModalBox> boxes; // message boxes after it (answered Ok)
};

// Runs the export; answers the save dialog with the path (empty: Cancel) and every message
// box after it with Ok. (A box answerer of the test support would answer the save dialog
// too, so this one does both.)
SaveDialog exportThroughDialog(MainWidget::Impl& impl, QString const& path)
{
    SaveDialog seen;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QDialog* const active = tq::testsupport::activeModalDialog();
        if (auto* box = qobject_cast<QMessageBox*>(active)) {
            if (!box->property("tqAnswered").toBool()) {
                box->setProperty("tqAnswered", true);
                seen.boxes.append(tq::testsupport::answerModalBox(QMessageBox::Ok));
            }
            return;
        }
        auto* dialog = qobject_cast<QFileDialog*>(active);
        if (dialog == nullptr || seen.shown)
            return;
        seen.shown = true;
        seen.title = dialog->windowTitle();
        seen.directory = dialog->directory().absolutePath();
        if (auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            seen.fileName = edit->text();
        seen.filters = dialog->nameFilters();
        seen.parent = dialog->parentWidget();
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(path);
        static_cast<QDialog*>(dialog)->done(QDialog::Accepted);
    });
    poll.start();
    impl.exportToCsv();
    poll.stop();
    return seen;
}

QByteArray contentOf(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

class MainWidgetCsv : public mwtest::FleetSuite {
protected:
    static void SetUpTestSuite() { startFleet(kFleetJson); }
    static void TearDownTestSuite() { stopFleet(); }

    void SetUp() override
    {
        FleetSuite::SetUp();
        ASSERT_FALSE(kHome.empty());
        ASSERT_TRUE(Settings::defaultFolder.startsWith(QString::fromStdString(kHome) + "/"))
            << "desktop folder outside the suite's home: " << Settings::defaultFolder.toStdString();
        ASSERT_TRUE(folder.isValid());
        // The desktop folder, where a dialog without a usable stored folder starts.
        if (!QFileInfo(Settings::defaultFolder).isDir()) {
            ASSERT_TRUE(QDir().mkpath(Settings::defaultFolder));
            createdDesktop = true;
        }
    }
    void TearDown() override
    {
        if (createdDesktop)
            QDir().rmdir(Settings::defaultFolder);
        FleetSuite::TearDown();
    }

    QVariant storedFolder() const { return Settings::getInstance()->getValue(Settings::Key::CsvLocation); }

    QTemporaryDir folder;
    bool createdDesktop = false;
};

TEST_F(MainWidgetCsv, TableExportsByteForByteInTheOrderShown)
{
    ASSERT_NO_FATAL_FAILURE(makeWidget(4));
    impl->deviceListTableView->sortByColumn(3, Qt::AscendingOrder);

    QString const path = folder.path() + "/units.csv";
    SaveDialog const dialog = exportThroughDialog(*impl, path);
    ASSERT_TRUE(dialog.shown);
    EXPECT_EQ(dialog.title, "Export to CSV");
    EXPECT_EQ(dialog.filters, QStringList{"CSV Files (*.csv)"});
    EXPECT_EQ(dialog.parent, widget.get());
    EXPECT_TRUE(dialog.boxes.empty());
    EXPECT_EQ(dialog.directory, QDir(Settings::defaultFolder).absolutePath()) << "nothing stored yet";

    // Unit 1 is a VR-1 with the fleet's default preset; the VS-9s show no preset.
    QByteArray const expected = kHeader +
                                "VR-1;Plain;001: Default;02:54:51:00:00:01;10.77.0.10;2.15.0.8;S-0001;No\n"
                                "VS-9;\"Semi;colon\";N/A;02:54:51:00:00:02;10.77.0.11;2.15.0.8;S-0002;No\n"
                                "VS-9;\"Say \"\"hi\"\"\";N/A;02:54:51:00:00:03;10.77.0.12;2.15.0.8;S-0003;No\n"
                                "VS-9;Red;N/A;02:54:51:00:00:04;10.77.0.13;2.15.0.8;S-0004;Yes\n";
    EXPECT_EQ(contentOf(path).toStdString(), expected.toStdString());
    EXPECT_EQ(storedFolder().toString(), QDir(folder.path()).canonicalPath());

    // The next export starts in the stored folder and writes the order shown now.
    impl->deviceListTableView->sortByColumn(3, Qt::DescendingOrder);
    QString const second = folder.path() + "/descending.csv";
    SaveDialog const again = exportThroughDialog(*impl, second);
    EXPECT_EQ(again.directory, QDir(folder.path()).absolutePath());
    QList<QByteArray> lines = contentOf(second).split('\n');
    ASSERT_EQ(lines.size(), 6); // header, four units, and the empty part after the last line end
    EXPECT_TRUE(lines[1].contains("02:54:51:00:00:04"));
    EXPECT_TRUE(lines[4].contains("02:54:51:00:00:01"));
}

TEST_F(MainWidgetCsv, EmptyTableAndNoTableWriteTheHeaderOnly)
{
    ASSERT_NO_FATAL_FAILURE(makeWidget(4));
    {
        SCOPED_TRACE("a table without rows");
        while (impl->deviceModel->rowCount() > 0)
            ASSERT_TRUE(impl->deviceModel->removeRow(0));
        QString const path = folder.path() + "/empty.csv";
        exportThroughDialog(*impl, path);
        EXPECT_EQ(contentOf(path), kHeader);
    }
    {
        SCOPED_TRACE("no table model");
        impl->resetDeviceModel();
        ASSERT_EQ(impl->deviceListTableView->model(), nullptr);
        QString const path = folder.path() + "/none.csv";
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old content that must go\n");
        old.close();
        exportThroughDialog(*impl, path);
        EXPECT_EQ(contentOf(path), kHeader);
    }
}

TEST_F(MainWidgetCsv, FailuresShowTheirBoxes)
{
    ASSERT_NO_FATAL_FAILURE(makeWidget(4));
    Settings::getInstance()->setValue(Settings::Key::CsvLocation, folder.path());
    struct Case {
        char const* name;
        QString path;
        QString text;
        QVariant storedAfter;
    };
    Case const cases[] = {
        {"folder that does not exist", "/nonexistent-tq-folder/units.csv",
         "Export to CSV failed (cannot open the specified file)", folder.path()},
        {"full device", "/dev/full", "Export to CSV failed (cannot write the specified file)", "/dev"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SaveDialog const dialog = exportThroughDialog(*impl, c.path);
        ASSERT_TRUE(dialog.shown);
        ASSERT_EQ(dialog.boxes.size(), 1);
        EXPECT_EQ(dialog.boxes[0].text, c.text);
        EXPECT_EQ(dialog.boxes[0].title, "");
        EXPECT_EQ(dialog.boxes[0].icon, QMessageBox::Critical);
        EXPECT_EQ(dialog.boxes[0].parent, widget.get());
        EXPECT_EQ(storedFolder(), c.storedAfter);
    }
}

TEST_F(MainWidgetCsv, StartFolderAndCancel)
{
    ASSERT_NO_FATAL_FAILURE(makeWidget(4));
    {
        SCOPED_TRACE("stored folder no longer exists: the desktop folder");
        // The dialog opens in the desktop folder only when it exists (a fresh machine may
        // have none); made for the test and removed again if it was missing.
        bool const madeDesktop = !QDir(Settings::defaultFolder).exists();
        ASSERT_TRUE(QDir().mkpath(Settings::defaultFolder));
        auto const removeDesktop = qScopeGuard([&] {
            if (madeDesktop)
                QDir(Settings::defaultFolder).removeRecursively();
        });
        QString const gone = folder.path() + "/gone";
        ASSERT_TRUE(QDir().mkpath(gone));
        Settings::getInstance()->setValue(Settings::Key::CsvLocation, gone);
        ASSERT_TRUE(QDir(gone).removeRecursively());
        SaveDialog const dialog = exportThroughDialog(*impl, QString());
        ASSERT_TRUE(dialog.shown);
        EXPECT_EQ(dialog.directory, QDir(Settings::defaultFolder).absolutePath());
        EXPECT_EQ(storedFolder().toString(), gone) << "Cancel stores nothing";
    }
    {
        SCOPED_TRACE("no desktop folder either: the home folder, no file name filled in");
        bool const hadDesktop = QDir(Settings::defaultFolder).exists();
        ASSERT_TRUE(!hadDesktop || QDir().rmdir(Settings::defaultFolder));
        auto const restoreDesktop = qScopeGuard([&] {
            if (hadDesktop)
                QDir().mkpath(Settings::defaultFolder);
        });
        for (QVariant const& stored : {QVariant(), QVariant(folder.path() + "/gone")}) {
            Settings::getInstance()->setValue(Settings::Key::CsvLocation, stored);
            SaveDialog const dialog = exportThroughDialog(*impl, QString());
            ASSERT_TRUE(dialog.shown);
            EXPECT_EQ(dialog.directory, QDir(QString::fromStdString(kHome)).absolutePath());
            EXPECT_EQ(dialog.fileName.toStdString(), "");
        }
    }
    {
        SCOPED_TRACE("Cancel writes nothing");
        Settings::getInstance()->setValue(Settings::Key::CsvLocation, folder.path());
        SaveDialog const dialog = exportThroughDialog(*impl, QString());
        EXPECT_EQ(dialog.directory, QDir(folder.path()).absolutePath());
        EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files).isEmpty());
    }
}

} // namespace
