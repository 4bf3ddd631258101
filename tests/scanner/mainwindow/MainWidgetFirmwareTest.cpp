// The firmware update from the GUI against the simulated fleet: the user selects units in the
// table, presses Firmware Update, picks a package in Qt's own file dialog and follows every
// unit in the progress dialog; the units' FTP and SFTP servers receive the package and the
// units reboot. Also the end of an update in which units failed, the selection rules, the
// incompatible-units question, cancelling (every row ends with a final text), and closing
// the window while an update runs.
#include "TransferTesting.h"

#include <gtest/gtest.h>

#include <QFileInfo>

#include <algorithm>

namespace fs = std::filesystem;

namespace {

constexpr char const* kFleetJson = R"({
  "defaults": {"reboot_time": 0.2, "install_interval": 0.2, "install_status": [2]},
  "units": [
    {"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10", "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9"}},
    {"mac": "02:54:5A:00:00:02", "ip": "10.77.0.11", "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9"}},
    {"mac": "02:54:5A:00:00:03", "ip": "10.77.0.12", "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9"},
     "install_status": [1, 2]},
    {"mac": "02:54:5A:00:00:04", "ip": "10.77.0.13", "objects": {"DEV_TYPE": 1024, "DEV_NAME": "VL-6"}},
    {"mac": "02:54:5A:00:00:05", "ip": "10.77.0.14",
     "objects": {"DEV_TYPE": 1024, "DEV_NAME": "VL-6", "HTTP_AUTH_ENABLE": 1}},
    {"mac": "02:54:5A:00:00:06", "ip": "10.77.0.15", "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9"},
     "files": {"rate": 20000}},
    {"mac": "02:54:5A:00:00:07", "ip": "10.77.0.20", "objects": {"DEV_TYPE": 32, "DEV_NAME": "VP-8"}},
    {"mac": "02:54:5A:00:00:08", "ip": "10.77.0.21", "objects": {"DEV_TYPE": 2048, "DEV_NAME": "VA-4"}},
    {"mac": "02:54:5A:00:00:09", "ip": "10.77.0.16", "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9"},
     "files": {"ftp": false}},
    {"mac": "02:54:5A:00:00:0A", "ip": "10.77.0.17", "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9"},
     "files": {"read_only": true}}
  ]
})";
constexpr int kUnits = 10;

void put(std::string& out, std::string const& text, std::size_t width)
{
    std::string f = text.substr(0, width);
    f.resize(width, '\0');
    out += f;
}

// A single ".pkg" package for `model`.
std::string singlePackage(std::string const& model, std::size_t bodySize)
{
    std::string out = "PKGHEAD!INFO....";
    put(out, model, 32);
    return out + mwtest::patternBytes(bodySize, 3);
}

// A ".fwpkg" file with one record (model, "PKG" or "TGZ", payload) per entry.
std::string multiPackage(std::vector<std::array<std::string, 3>> const& records)
{
    std::string out = "TQ-FWPKG-HEADER!";
    for (auto const& [model, tag, payload] : records) {
        out += "recordhd";
        put(out, model, 8);
        out += "....";
        put(out, tag, 4);
        out += "....";
        auto const size = static_cast<std::uint32_t>(payload.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            out += static_cast<char>((size >> shift) & 0xFF);
        out += payload;
    }
    return out;
}

bool isUploadPercent(QString const& text)
{
    return text.startsWith("Firmware upload ") && text.endsWith('%');
}

class MainWidgetFirmware : public mwtest::TransferFleet {
protected:
    static void SetUpTestSuite() { startFleet(kFleetJson); }

    void SetUp() override
    {
        TransferFleet::SetUp();
        if (HasFatalFailure())
            return;
        widget = makeWidget(kUnits);
        dialog = impl().firmwareUpdateDialog;
        history = std::make_unique<mwtest::StatusHistory>(mwtest::ProgressWidgets(dialog).table);
    }
    void TearDown() override
    {
        history.reset();
        widget.reset();
        TransferFleet::TearDown();
    }

    MainWidget::Impl& impl() { return MainWidgetTestAccess::impl(*widget); }

    // Selects the units, presses Firmware Update and picks `package` (empty: cancels the
    // file dialog).
    void startUpdate(QStringList const& ips, std::string const& package)
    {
        ASSERT_EQ(mwtest::selectUnits(impl(), ips), ips.size());
        ASSERT_TRUE(impl().deviceUpdateButton->isEnabled());
        driver.filePath = QString::fromStdString(package);
        impl().deviceUpdateButton->click();
    }

    // Waits until the run ended in that dialog state and its box was answered.
    bool waitForEnd(FirmwareUpdateDialog::State state, char const* boxText)
    {
        return mwtest::waitFor(
            [&] { return dialog->state() == state && driver.boxes.contains(boxText) && !impl().firmwareRunActive; },
            90000);
    }

    mwtest::ModalDriver driver;
    std::unique_ptr<MainWidget> widget;
    FirmwareUpdateDialog* dialog = nullptr;
    std::unique_ptr<mwtest::StatusHistory> history;
};

TEST_F(MainWidgetFirmware, PkgToSeveralUnitsGoesThroughEveryStatusToComplete)
{
    std::string const pkg = singlePackage("VS-9", 300 * 1000 + 17);
    std::string const path = file("packages/fw.pkg", pkg);
    file("packages/fw.fwpkg", multiPackage({{"VS-9", "PKG", "x"}}));
    file("packages/notes.txt", "not a package");
    // The folder of the last package is where the dialog opens.
    QString const folder = QFileInfo(QString::fromStdString((scratch / "packages").string())).canonicalFilePath();
    Settings::getInstance()->setValue(Settings::Key::FirmwareLocation, folder);
    driver.waitUntilOffered = "fw.fwpkg";
    startUpdate({"10.77.0.10", "10.77.0.11", "10.77.0.12"}, path);

    // The file dialog: one type selected, so both package kinds are offered, and on this
    // platform's dialog the .fwpkg files really show.
    ASSERT_EQ(driver.fileDialogs.size(), 1);
    mwtest::FileDialogSeen const& seen = driver.fileDialogs[0];
    EXPECT_EQ(seen.title, "Open File");
    EXPECT_EQ(seen.nameFilters, QStringList{"Packages (*.fwpkg *.pkg)"});
    EXPECT_EQ(seen.directory, folder);
    EXPECT_TRUE(seen.offered.contains("fw.pkg")) << seen.offered.join(",").toStdString();
    EXPECT_TRUE(seen.offered.contains("fw.fwpkg")) << seen.offered.join(",").toStdString();
    EXPECT_FALSE(seen.offered.contains("notes.txt"));
    EXPECT_EQ(Settings::getInstance()->getValue(Settings::Key::FirmwareLocation).toString(), folder);

    // While the run is active the button stays off, so a second update cannot start over it.
    EXPECT_TRUE(impl().firmwareRunActive);
    EXPECT_FALSE(impl().deviceUpdateButton->isEnabled());
    impl().updateFirmware();
    EXPECT_EQ(driver.fileDialogs.size(), 1);

    ASSERT_TRUE(waitForEnd(FirmwareUpdateDialog::Complete, "Firmware update complete"))
        << driver.boxes.join(" | ").toStdString();
    EXPECT_EQ(driver.boxes, QStringList{"Firmware update complete"});
    EXPECT_EQ(driver.iconOf.value("Firmware update complete"), QMessageBox::Information);
    EXPECT_TRUE(impl().deviceUpdateButton->isEnabled());

    mwtest::ProgressWidgets const shown(dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(shown.status->text(), "Firmware update complete");
    EXPECT_EQ(shown.button->text(), "Close");
    auto const rows = shown.rows();
    ASSERT_EQ(rows.size(), 3u);
    for (QString const ip : {"10.77.0.10", "10.77.0.11", "10.77.0.12"}) {
        SCOPED_TRACE(ip.toStdString());
        EXPECT_EQ(rows.at(ip), std::make_pair(QString("VS-9"), QString("Complete")));
        QStringList const& texts = history->byUnit[ip];
        ASSERT_GE(texts.size(), 3);
        EXPECT_EQ(texts.front(), "Firmware upload 0%");
        EXPECT_EQ(texts.back(), "Complete");
        EXPECT_EQ(texts[texts.size() - 2], "Waiting for reboot...");
        // In between only rising percentages, ending at 100.
        QStringList const percents = texts.mid(0, texts.size() - 2);
        EXPECT_TRUE(std::all_of(percents.begin(), percents.end(), isUploadPercent)) << texts.join(",").toStdString();
        EXPECT_EQ(percents.back(), "Firmware upload 100%");
        std::vector<int> values;
        for (QString const& t : percents)
            values.push_back(t.mid(16).chopped(1).toInt());
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    }
    for (char const* mac : {"02:54:5A:00:00:01", "02:54:5A:00:00:02", "02:54:5A:00:00:03"})
        EXPECT_EQ(mwtest::readFile(fs::path(root(mac)) / "A:/update/tqupdate.pkg"), pkg) << mac;
    EXPECT_EQ(fleet->waitForJournal({{"event", "reboot-start"}}, 3, std::chrono::seconds(10)).size(), 3u);
}

TEST_F(MainWidgetFirmware, UnitsThatFailedAreCountedAtTheEnd)
{
    // 10.77.0.16 has no FTP server, 10.77.0.17 refuses every upload: the run goes on to its
    // end (the worker's result is NoError), and the end says how many units were not updated.
    std::string const pkg = singlePackage("VS-9", 30 * 1000);
    startUpdate({"10.77.0.10", "10.77.0.16", "10.77.0.17"}, file("fw.pkg", pkg));
    QString const end = "Firmware update complete: 2 of 3 units failed";
    ASSERT_TRUE(mwtest::waitFor(
        [&] {
            return dialog->state() == FirmwareUpdateDialog::Complete && !driver.boxes.isEmpty() &&
                   !impl().firmwareRunActive;
        },
        90000));
    EXPECT_EQ(driver.boxes, QStringList{end});
    EXPECT_EQ(driver.iconOf.value(end), QMessageBox::Warning);

    mwtest::ProgressWidgets const shown(dialog);
    EXPECT_EQ(shown.status->text(), end);
    EXPECT_EQ(shown.button->text(), "Close");
    std::map<QString, std::pair<QString, QString>> const expected{
        {"10.77.0.10", {"VS-9", "Complete"}},
        {"10.77.0.16", {"VS-9", "Failed: internal error"}},
        {"10.77.0.17", {"VS-9", "Failed: internal error"}},
    };
    EXPECT_EQ(shown.rows(), expected);
    EXPECT_EQ(mwtest::readFile(fs::path(root("02:54:5A:00:00:01")) / "A:/update/tqupdate.pkg"), pkg);
}

TEST_F(MainWidgetFirmware, FwpkgWithAnIncompatibleUnitAsksFirst)
{
    std::string const payload = mwtest::patternBytes(20000, 5);
    std::string const path = file("fw.fwpkg", multiPackage({{"VS-9", "PKG", payload}}));
    QString const question = "The selected file does not contain any firmware package compatible with VL-6. "
                             "Those units will not be updated.";

    {
        SCOPED_TRACE("Cancel");
        driver.answer = [&](QString const& text) { return text == question ? QMessageBox::Cancel : QMessageBox::Ok; };
        startUpdate({"10.77.0.10", "10.77.0.13"}, path);
        ASSERT_EQ(driver.fileDialogs.size(), 1);
        EXPECT_EQ(driver.fileDialogs[0].nameFilters, QStringList{"Packages (*.fwpkg)"});
        ASSERT_TRUE(mwtest::waitFor([&] { return !impl().firmwareRunActive; }, 30000));
        mwtest::drainQueued();
        EXPECT_EQ(driver.boxes, QStringList{question});
        // The run ended there: no dialog, no upload, and the button is back.
        EXPECT_TRUE(impl().isFirmwareCancelRequested());
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_TRUE(history->byUnit.empty());
        EXPECT_TRUE(impl().deviceUpdateButton->isEnabled());
    }
    {
        SCOPED_TRACE("Ok, right after the Cancel");
        driver.boxes.clear();
        driver.answer = nullptr;
        startUpdate({"10.77.0.10", "10.77.0.13"}, path);
        ASSERT_TRUE(waitForEnd(FirmwareUpdateDialog::Complete, "Firmware update complete"))
            << driver.boxes.join(" | ").toStdString();
        EXPECT_EQ(driver.boxes, (QStringList{question, "Firmware update complete"}));
        // Only the compatible unit is listed and updated.
        auto const rows = mwtest::ProgressWidgets(dialog).rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows.begin()->first, "10.77.0.10");
        EXPECT_EQ(rows.begin()->second.second, "Complete");
        EXPECT_EQ(impl().firmwareUnits.keys(), QStringList{"10.77.0.10"});
        EXPECT_EQ(history->byUnit.count("10.77.0.13"), 0u);
        EXPECT_EQ(mwtest::readFile(fs::path(root("02:54:5A:00:00:01")) / "A:/update/tqupdate.pkg"), payload);
    }
}

TEST_F(MainWidgetFirmware, TgzOverSftpShowsTheInstallation)
{
    std::string const tgz = mwtest::patternBytes(150 * 1000 + 3, 9);
    startUpdate({"10.77.0.12"}, file("fw.tgz", tgz));
    ASSERT_TRUE(waitForEnd(FirmwareUpdateDialog::Complete, "Firmware update complete"))
        << driver.boxes.join(" | ").toStdString();
    QStringList const& texts = history->byUnit["10.77.0.12"];
    ASSERT_GE(texts.size(), 4) << texts.join(",").toStdString();
    EXPECT_EQ(texts.front(), "Firmware upload 0%");
    EXPECT_EQ(texts.mid(texts.size() - 3), (QStringList{"Installing package...", "Waiting for reboot...", "Complete"}))
        << texts.join(",").toStdString();
    EXPECT_TRUE(texts.contains("Firmware upload 100%"));
    EXPECT_EQ(mwtest::readFile(fs::path(root("02:54:5A:00:00:03")) / "update/tqupdate.tgz"), tgz);
}

TEST_F(MainWidgetFirmware, CancelDuringAThrottledUploadThenTheNextUpdateRunsToItsEnd)
{
    // 400 kB at 20 kB/s: the upload is still going when the user cancels.
    startUpdate({"10.77.0.15"}, file("slow.pkg", singlePackage("VS-9", 400 * 1000)));
    ASSERT_TRUE(mwtest::waitFor(
        [&] {
            QStringList const& texts = history->byUnit["10.77.0.15"];
            return !texts.isEmpty() && isUploadPercent(texts.back()) && texts.back() != "Firmware upload 0%";
        },
        30000));
    mwtest::ProgressWidgets const shown(dialog);
    ASSERT_EQ(shown.button->text(), "Cancel");
    shown.button->click();
    EXPECT_EQ(dialog->state(), FirmwareUpdateDialog::Canceling);
    EXPECT_FALSE(shown.button->isEnabled());
    ASSERT_TRUE(waitForEnd(FirmwareUpdateDialog::Canceled, "Firmware update canceled"))
        << driver.boxes.join(" | ").toStdString();
    EXPECT_EQ(shown.statusOf("10.77.0.15"), "Canceled");
    EXPECT_EQ(shown.status->text(), "Firmware update canceled");
    // No reboot for the canceled unit.
    EXPECT_TRUE(
        fleet->waitForJournal({{"event", "reboot-start"}, {"unit_ip", "10.77.0.15"}}, 1, std::chrono::milliseconds(0))
            .empty());

    // The user closes the dialog and updates another unit at once: the earlier cancel must not
    // reach the new worker.
    shown.button->click();
    EXPECT_FALSE(dialog->isVisible());
    driver.boxes.clear();
    std::string const pkg = singlePackage("VS-9", 50 * 1000);
    startUpdate({"10.77.0.11"}, file("next.pkg", pkg));
    ASSERT_TRUE(waitForEnd(FirmwareUpdateDialog::Complete, "Firmware update complete"))
        << driver.boxes.join(" | ").toStdString();
    EXPECT_EQ(shown.statusOf("10.77.0.11"), "Complete");
    EXPECT_EQ(mwtest::readFile(fs::path(root("02:54:5A:00:00:02")) / "A:/update/tqupdate.pkg"), pkg);
}

TEST_F(MainWidgetFirmware, AfterACancelEveryRowHasAFinalText)
{
    // One upload at a time, in address order: 10.77.0.10 is uploaded and waits for its reboot,
    // 10.77.0.15 (20 kB/s) is uploading when the user cancels, 10.77.0.16 is announced and
    // waits for the slot, 10.77.0.17 was never started.
    impl().firmwareUpdater->setHardwareConcurrency([] { return 1u; });
    auto reboots = [&] {
        return fleet->waitForJournal({{"event", "reboot-start"}}, 1u << 20, std::chrono::milliseconds(0)).size();
    };
    std::size_t const rebootsBefore = reboots();
    std::string const pkg = singlePackage("VS-9", 400 * 1000);
    startUpdate({"10.77.0.10", "10.77.0.15", "10.77.0.16", "10.77.0.17"}, file("slow.pkg", pkg));
    ASSERT_TRUE(mwtest::waitFor(
        [&] {
            QStringList const& texts = history->byUnit["10.77.0.15"];
            return !texts.isEmpty() && isUploadPercent(texts.back()) && texts.back() != "Firmware upload 0%";
        },
        30000));
    EXPECT_EQ(history->byUnit["10.77.0.10"].back(), "Waiting for reboot...");
    mwtest::ProgressWidgets const shown(dialog);
    EXPECT_EQ(shown.statusOf("10.77.0.17"), "");
    shown.button->click();
    ASSERT_TRUE(waitForEnd(FirmwareUpdateDialog::Canceled, "Firmware update canceled"))
        << driver.boxes.join(" | ").toStdString();
    EXPECT_EQ(driver.boxes, QStringList{"Firmware update canceled"});
    EXPECT_EQ(driver.iconOf.value("Firmware update canceled"), QMessageBox::Information);
    EXPECT_EQ(shown.status->text(), "Firmware update canceled");

    // The uploaded package stays on its unit, which installs it at its next restart: no
    // reboot comes now.
    std::map<QString, std::pair<QString, QString>> const expected{
        {"10.77.0.10", {"VS-9", "Canceled: package uploaded, not installed"}},
        {"10.77.0.15", {"VS-9", "Canceled"}},
        {"10.77.0.16", {"VS-9", "Canceled"}},
        {"10.77.0.17", {"VS-9", "Canceled"}},
    };
    EXPECT_EQ(shown.rows(), expected);
    EXPECT_EQ(mwtest::readFile(fs::path(root("02:54:5A:00:00:01")) / "A:/update/tqupdate.pkg"), pkg);
    EXPECT_EQ(reboots(), rebootsBefore);
}

TEST_F(MainWidgetFirmware, AnEarlierCancelNeverReachesANewWorker)
{
    // The flag as an earlier run's Cancel left it. The GUI thread then waits for the upload
    // without running its event loop, so no step of the new run runs on it meanwhile: the
    // new worker must find the flag cleared already.
    impl().firmwareCancelRequested = true;
    std::string const tgz = mwtest::patternBytes(40 * 1000, 4);
    startUpdate({"10.77.0.10"}, file("stale.tgz", tgz));
    EXPECT_EQ(
        fleet->waitForJournal({{"event", "sftp-upload"}, {"path", "/update/tqupdate.tgz"}}, 1, std::chrono::seconds(30))
            .size(),
        1u);
    ASSERT_TRUE(waitForEnd(FirmwareUpdateDialog::Complete, "Firmware update complete"))
        << driver.boxes.join(" | ").toStdString();
    EXPECT_EQ(mwtest::ProgressWidgets(dialog).statusOf("10.77.0.10"), "Complete");
}

TEST_F(MainWidgetFirmware, SelectionRules)
{
    QString const fleetdesk = "Firmware of amplified controllers or VP-8 must be updated using Fleetdesk. Please "
                              "deselect these device types.";
    QString const authentication =
        "Cannot update units with authentication enabled. Edit selection or disable authentication.";
    struct Case {
        QStringList units;
        QString box;    // the refusal, or empty when the file dialog opens
        QString filter; // the file dialog's filter
    };
    std::vector<Case> const cases{
        {{"10.77.0.10", "10.77.0.20"}, fleetdesk, {}},
        {{"10.77.0.21"}, fleetdesk, {}},
        {{"10.77.0.20", "10.77.0.21"}, fleetdesk, {}},
        {{"10.77.0.10", "10.77.0.14"}, authentication, {}},
        {{"10.77.0.14"}, authentication, {}},
        {{"10.77.0.13"}, {}, "Packages (*.fwpkg *.pkg)"},
        {{"10.77.0.10", "10.77.0.11"}, {}, "Packages (*.fwpkg *.pkg)"},
        {{"10.77.0.10", "10.77.0.13"}, {}, "Packages (*.fwpkg)"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.units.join(",").toStdString());
        driver.boxes.clear();
        driver.fileDialogs.clear();
        startUpdate(c.units, {}); // the file dialog, if any, is cancelled
        mwtest::drainQueued();
        if (c.box.isEmpty()) {
            EXPECT_TRUE(driver.boxes.isEmpty()) << driver.boxes.join(" | ").toStdString();
            ASSERT_EQ(driver.fileDialogs.size(), 1);
            EXPECT_EQ(driver.fileDialogs[0].nameFilters, QStringList{c.filter});
        } else {
            EXPECT_EQ(driver.boxes, QStringList{c.box});
            EXPECT_TRUE(driver.fileDialogs.isEmpty());
        }
        // Nothing started and nothing was stored.
        EXPECT_FALSE(impl().firmwareRunActive);
        EXPECT_FALSE(Settings::getInstance()->contains(Settings::Key::FirmwareLocation));
    }
    EXPECT_TRUE(history->byUnit.empty());
}

TEST_F(MainWidgetFirmware, ClosingTheWindowDuringAnUpdateWaitsForTheWorker)
{
    // 60 kB at 20 kB/s. The widget's destruction returns once the worker has ended: the unit
    // then holds the whole package and was asked to reboot.
    std::string const pkg = singlePackage("VS-9", 60 * 1000);
    startUpdate({"10.77.0.15"}, file("close.pkg", pkg));
    ASSERT_TRUE(mwtest::waitFor([&] { return history->byUnit.count("10.77.0.15") > 0; }, 30000));
    history.reset();
    widget.reset();
    EXPECT_EQ(mwtest::readFile(fs::path(root("02:54:5A:00:00:06")) / "A:/update/tqupdate.pkg"), pkg);
    EXPECT_EQ(fleet->waitForJournal({{"event", "reboot-start"}, {"unit_ip", "10.77.0.15"}}, 1, std::chrono::seconds(10))
                  .size(),
              1u);
}

} // namespace
