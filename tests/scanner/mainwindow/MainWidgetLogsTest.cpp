// The log retrieval from the GUI against the simulated fleet: the user selects units, presses
// Retrieve Logs, picks a folder in Qt's own folder dialog and gets one TQ_LOGS_ archive that
// holds every unit's log tree; a second retrieval right after closing the dialog runs normally.
// A retrieval in which units failed says how many at its end, and a cancelled one leaves no
// row without a final text.
#include "TransferTesting.h"

#include <gtest/gtest.h>

#include <QFileInfo>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr char const* kFleetJson = R"({
  "units": [
    {"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10", "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9"},
     "files": {"tree": {"A:/log/system.log": "alpha system log", "A:/log/old/2026-11.log": "archived",
                        "A:/log/xy/skipped.log": "two-letter folders are not fetched"}}},
    {"mac": "02:54:5A:00:00:02", "ip": "10.77.0.13", "objects": {"DEV_TYPE": 1024, "DEV_NAME": "VL-6"},
     "files": {"tree": {"C:/log/app.log": "bravo app log", "C:/log/deep/inner/trace.log": "nested",
                        "A:/log/wrong-drive.log": "VL-6 logs live on C:"}}},
    {"mac": "02:54:5A:00:00:03", "ip": "10.77.0.11", "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9"}},
    {"mac": "02:54:5A:00:00:04", "ip": "10.77.0.12", "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9"},
     "files": {"rate": 20000}},
    {"mac": "02:54:5A:00:00:05", "ip": "10.77.0.14", "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9"},
     "files": {"ftp": false}},
    {"mac": "02:54:5A:00:00:06", "ip": "10.77.0.15", "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9"},
     "files": {"ftp": false}}
  ]
})";
constexpr int kUnits = 6;

std::vector<fs::path> archivesIn(fs::path const& folder)
{
    std::vector<fs::path> out;
    for (auto const& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind("TQ_LOGS_", 0) == 0 && e.path().extension() == ".zip")
            out.push_back(e.path());
    return out;
}

class MainWidgetLogs : public mwtest::TransferFleet {
protected:
    static void SetUpTestSuite() { startFleet(kFleetJson); }

    void SetUp() override
    {
        TransferFleet::SetUp();
        if (HasFatalFailure())
            return;
        widget = makeWidget(kUnits);
        dialog = impl().logRetrievalDialog;
        history = std::make_unique<mwtest::StatusHistory>(mwtest::ProgressWidgets(dialog).table);
    }
    void TearDown() override
    {
        history.reset();
        widget.reset();
        TransferFleet::TearDown();
    }

    MainWidget::Impl& impl() { return MainWidgetTestAccess::impl(*widget); }

    // Selects the units, presses Retrieve Logs, picks `folder` and waits for the end, told by
    // `end` in the status line and the box. With `archiveFirst`, the GUI thread first waits
    // for the archive without running its event loop: the worker gets there without a single
    // GUI step having run.
    void retrieve(QStringList const& ips, fs::path const& folder, bool archiveFirst = false,
                  QString const& end = "Logs retrieval complete")
    {
        start(ips, folder);
        if (archiveFirst) {
            auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (archivesIn(folder).empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_EQ(archivesIn(folder).size(), 1u) << "the worker saw a cancel";
        }
        ASSERT_TRUE(mwtest::waitFor(
            [&] {
                return dialog->state() == LogRetrievalDialog::Complete && !driver.boxes.isEmpty() &&
                       !impl().logRunActive;
            },
            60000))
            << driver.boxes.join(" | ").toStdString();
        EXPECT_EQ(driver.boxes, QStringList{end});
    }

    // Selects the units, presses Retrieve Logs and picks `folder`.
    void start(QStringList const& ips, fs::path const& folder)
    {
        fs::create_directories(folder);
        ASSERT_EQ(mwtest::selectUnits(impl(), ips), ips.size());
        ASSERT_TRUE(impl().retrieveLogsButton->isEnabled());
        driver.boxes.clear();
        driver.filePath = QString::fromStdString(folder.string());
        impl().retrieveLogsButton->click();
        EXPECT_FALSE(impl().retrieveLogsButton->isEnabled()) << "enabled while the retrieval runs";
    }

    mwtest::ModalDriver driver;
    std::unique_ptr<MainWidget> widget;
    LogRetrievalDialog* dialog = nullptr;
    std::unique_ptr<mwtest::StatusHistory> history;
};

TEST_F(MainWidgetLogs, TwoUnitsIntoOneArchiveThenASecondRetrievalRightAfterClose)
{
    fs::path const first = scratch / "logs one";
    retrieve({"10.77.0.10", "10.77.0.13"}, first);

    ASSERT_EQ(driver.fileDialogs.size(), 1);
    EXPECT_EQ(driver.fileDialogs[0].title, "Select Folder");
    EXPECT_EQ(Settings::getInstance()->getValue(Settings::Key::LogLocation).toString(),
              QString::fromStdString(first.string()));
    EXPECT_EQ(driver.boxes, QStringList{"Logs retrieval complete"});
    EXPECT_EQ(driver.iconOf.value("Logs retrieval complete"), QMessageBox::Information);

    mwtest::ProgressWidgets const shown(dialog);
    EXPECT_EQ(shown.status->text(), "Logs retrieval complete");
    EXPECT_EQ(shown.button->text(), "Close");
    auto const rows = shown.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.at("10.77.0.10"), std::make_pair(QString("VS-9"), QString("Complete")));
    EXPECT_EQ(rows.at("10.77.0.13"), std::make_pair(QString("VL-6"), QString("Complete")));
    EXPECT_EQ(history->byUnit["10.77.0.10"], (QStringList{"Downloading...", "Complete"}));
    EXPECT_EQ(history->byUnit["10.77.0.13"], (QStringList{"Downloading...", "Complete"}));

    // One archive and nothing else: the time-stamped folder went after packing.
    auto const archives = archivesIn(first);
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(first), fs::directory_iterator()), 1);
    std::string const stamp = archives[0].stem().string().substr(8);
    fs::path const unpacked = scratch / "unpacked";
    std::string const command =
        "unzip -q '" + archives[0].string() + "' -d '" + unpacked.string() + "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::map<std::string, std::string> const expected{
        {stamp + "/10.77.0.10/system.log", "alpha system log"},
        {stamp + "/10.77.0.10/old/2026-11.log", "archived"},
        {stamp + "/10.77.0.13/app.log", "bravo app log"},
        {stamp + "/10.77.0.13/deep/inner/trace.log", "nested"},
    };
    EXPECT_EQ(mwtest::treeOf(unpacked), expected);

    // Close hides the dialog and reports a cancel, with no retrieval running: the next
    // retrieval, started at once, must not see it, even before its first step on the GUI
    // thread.
    shown.button->click();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(impl().isLogCancelRequested());
    history->byUnit.clear();
    fs::path const second = scratch / "logs two";
    retrieve({"10.77.0.13", "10.77.0.11"}, second, true);
    EXPECT_EQ(driver.boxes, QStringList{"Logs retrieval complete"});
    EXPECT_EQ(history->byUnit["10.77.0.13"], (QStringList{"Downloading...", "Complete"}));
    EXPECT_EQ(history->byUnit["10.77.0.11"], (QStringList{"Downloading...", "Complete"}));
    EXPECT_EQ(mwtest::ProgressWidgets(dialog).rows().size(), 2u);
    EXPECT_EQ(archivesIn(second).size(), 1u);
}

TEST_F(MainWidgetLogs, UnitsThatFailedAreCountedAtTheEnd)
{
    // 10.77.0.14 and 10.77.0.15 have no FTP server; 10.77.0.11 answers but has no log file.
    // The archive is written all the same (the worker's result is NoError); the end says how
    // many units gave nothing, and whether the archive holds anything at all.
    struct Case {
        QStringList units;
        QString end;
        std::size_t archivedFiles;
    };
    std::vector<Case> const cases{
        {{"10.77.0.10", "10.77.0.14"}, "Logs retrieval complete: 1 of 2 units failed", 2},
        {{"10.77.0.11", "10.77.0.14"}, "Logs retrieval complete: 1 of 2 units failed; the archive is empty", 0},
        {{"10.77.0.14", "10.77.0.15"}, "Logs retrieval complete: 2 of 2 units failed; the archive is empty", 0},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.units.join(",").toStdString());
        fs::path const folder = scratch / ("logs" + std::to_string(++n));
        retrieve(c.units, folder, false, c.end);
        EXPECT_EQ(driver.iconOf.value(c.end), QMessageBox::Warning);
        mwtest::ProgressWidgets const shown(dialog);
        EXPECT_EQ(shown.status->text(), c.end);
        for (QString const& ip : c.units)
            EXPECT_EQ(shown.statusOf(ip),
                      ip == "10.77.0.14" || ip == "10.77.0.15" ? "Failed: internal error" : "Complete")
                << ip.toStdString();

        auto const archives = archivesIn(folder);
        ASSERT_EQ(archives.size(), 1u);
        if (c.archivedFiles == 0) {
            EXPECT_EQ(fs::file_size(archives[0]), 22u) << "an empty ZIP file is its end record alone";
        } else {
            fs::path const unpacked = scratch / ("unpacked" + std::to_string(n));
            std::string const command =
                "unzip -q '" + archives[0].string() + "' -d '" + unpacked.string() + "' > /dev/null 2>&1";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            EXPECT_EQ(mwtest::treeOf(unpacked).size(), c.archivedFiles);
        }
        shown.button->click();
    }
}

TEST_F(MainWidgetLogs, AfterACancelEveryRowHasAFinalText)
{
    // One unit at a time, in address order: 10.77.0.10 is done, 10.77.0.12 (20 kB/s) is
    // downloading when the user cancels, 10.77.0.14 and 10.77.0.15 were never started.
    impl().logRetriever->setHardwareConcurrency([] { return 1u; });
    mwtest::writeFile(fs::path(root("02:54:5A:00:00:04")) / "A:/log/big.log", mwtest::patternBytes(400 * 1000, 2));
    start({"10.77.0.10", "10.77.0.12", "10.77.0.14", "10.77.0.15"}, scratch / "canceled");
    mwtest::ProgressWidgets const shown(dialog);
    ASSERT_TRUE(mwtest::waitFor(
        [&] { return shown.statusOf("10.77.0.12") == "Downloading..." && shown.statusOf("10.77.0.10") == "Complete"; },
        30000));
    EXPECT_EQ(shown.statusOf("10.77.0.14"), "");
    shown.button->click();
    ASSERT_TRUE(mwtest::waitFor(
        [&] {
            return dialog->state() == LogRetrievalDialog::Canceled &&
                   driver.boxes.contains("Logs retrieval canceled") && !impl().logRunActive;
        },
        60000))
        << driver.boxes.join(" | ").toStdString();
    EXPECT_EQ(driver.boxes, QStringList{"Logs retrieval canceled"});
    EXPECT_EQ(driver.iconOf.value("Logs retrieval canceled"), QMessageBox::Information);
    EXPECT_EQ(shown.status->text(), "Logs retrieval canceled");
    std::map<QString, std::pair<QString, QString>> const expected{
        {"10.77.0.10", {"VS-9", "Complete"}},
        {"10.77.0.12", {"VS-9", "Canceled"}},
        {"10.77.0.14", {"VS-9", "Canceled"}},
        {"10.77.0.15", {"VS-9", "Canceled"}},
    };
    EXPECT_EQ(shown.rows(), expected);
    EXPECT_TRUE(archivesIn(scratch / "canceled").empty());
}

} // namespace
