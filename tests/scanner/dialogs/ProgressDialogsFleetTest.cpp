// The progress dialogs shown over real runs: the firmware updater and the log retriever work
// against the simulated fleet (real FTP servers, varnlib sessions) in namespaces the test brings
// up, and their reports reach the dialog on the GUI thread the way the main widget carries them
// (posted, one call each). The dialog's Cancel button is the run's cancel request.

#include "dialogs/FirmwareUpdateDialog.h"
#include "dialogs/LogRetrievalDialog.h"

#include "DialogTestUtil.h"
#include "MessageBoxAnswerer.h"

#include "Fleet.h"
#include "transfer/CurlHelper.h"
#include "varn_models/DeviceType.h"
#include "workers/FirmwareUpdater.h"
#include "workers/LogRetriever.h"

#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

using namespace dialogtest;
namespace fs = std::filesystem;

namespace {

// Runs fn on the GUI thread later, unless the dialog has gone.
template <typename Dialog>
void post(QPointer<Dialog> const& dialog, std::function<void(Dialog&)> fn)
{
    // The call is queued on the application object, so it runs on the GUI thread the next time
    // events are processed there, never inside the reporting call itself. Each report becomes one
    // posted call, and posted calls run in the order they were posted.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [dialog, fn = std::move(fn)] {
            // The QPointer becomes null once the dialog is destroyed. A report still in the queue
            // after its dialog has gone is then dropped instead of reaching a dead object.
            if (dialog)
                fn(*dialog);
        },
        Qt::QueuedConnection);
}

// Turns LogRetriever's delegate calls into dialog states and row texts. It also turns the dialog's
// canceled signal into the flag that the retriever reads through isLogCancelRequested.
class LogBridge : public LogRetriever::Delegate {
public:
    explicit LogBridge(LogRetrievalDialog* dialog)
        : m_dialog(dialog)
    {
        // The connection's context is the bridge's own m_context. The connection therefore ends
        // with the bridge, and a later canceled signal cannot write into a destroyed bridge. The
        // first test relies on this when it clicks Close after its bridge's scope has ended.
        QObject::connect(dialog, &LogRetrievalDialog::canceled, &m_context, [this] { cancel = true; });
    }
    void onLogRetrievalStarted() override { state(LogRetrievalDialog::Downloading); }
    void onArchiving() override { state(LogRetrievalDialog::Archiving); }
    void onLogRetrievalFinished(LogRetriever::Error e) override
    {
        // Maps the run's result to an end state: NoError gives Complete, Canceled gives Canceled,
        // and any other error gives Failed.
        state(e == LogRetriever::NoError    ? LogRetrievalDialog::Complete
              : e == LogRetriever::Canceled ? LogRetrievalDialog::Canceled
                                            : LogRetrievalDialog::Failed);
    }
    void onUnitDownloadStarted(std::string const& ip) override { status(ip, "Downloading"); }
    void onUnitDownloadFinished(std::string const& ip, LogRetriever::Error e) override
    {
        // Only NoError counts as Done. A canceled unit also shows "Failed".
        status(ip, e == LogRetriever::NoError ? "Done" : "Failed");
    }
    // The GUI thread sets the flag through the canceled connection, while the retriever reads it
    // here; the flag is atomic so that both sides can touch it without a lock.
    bool isLogCancelRequested() override { return cancel; }

    std::atomic<bool> cancel{false};

private:
    void state(LogRetrievalDialog::State s)
    {
        post<LogRetrievalDialog>(m_dialog, [s](LogRetrievalDialog& d) { d.setState(s); });
    }
    void status(std::string const& ip, char const* text)
    {
        // The address and text are turned into QStrings before the call is posted. The posted
        // lambda then owns its copies and does not refer to the caller's string, which may be gone
        // by the time the lambda runs.
        post<LogRetrievalDialog>(m_dialog, [ip = QString::fromStdString(ip), text = QString::fromLatin1(text)](
                                               LogRetrievalDialog& d) { d.setUnitStatus(ip, text); });
    }
    QPointer<LogRetrievalDialog> m_dialog;
    // The canceled connection uses this object as its context, so destroying the bridge removes
    // the connection.
    QObject m_context; // ends the connection with the bridge
};

// Works like LogBridge, but a run has two phases, upload and reboot, and each unit reports the end
// of each phase.
class FirmwareBridge : public FirmwareUpdater::Delegate {
public:
    explicit FirmwareBridge(FirmwareUpdateDialog* dialog)
        : m_dialog(dialog)
    {
        QObject::connect(dialog, &FirmwareUpdateDialog::canceled, &m_context, [this] { cancel = true; });
    }
    void onUploadStarted() override { state(FirmwareUpdateDialog::Uploading); }
    void onRebootStarted() override { state(FirmwareUpdateDialog::Rebooting); }
    void onFinished(FirmwareUpdater::Error e) override
    {
        // Maps the run's result to an end state: NoError gives Complete, Canceled gives Canceled,
        // and any other error gives Failed.
        state(e == FirmwareUpdater::NoError    ? FirmwareUpdateDialog::Complete
              : e == FirmwareUpdater::Canceled ? FirmwareUpdateDialog::Canceled
                                               : FirmwareUpdateDialog::Failed);
    }
    void onUnitUploadStarted(std::string const& ip) override { status(ip, "Uploading"); }
    void onUnitUploadFinished(std::string const& ip, FirmwareUpdater::Error e) override
    {
        status(ip, e == FirmwareUpdater::NoError ? "Uploaded" : "Upload failed");
    }
    void onUnitRebootFinished(std::string const& ip, FirmwareUpdater::Error e) override
    {
        // A unit whose reboot succeeds ends with "Rebooted", which is the last row text the
        // firmware test expects.
        status(ip, e == FirmwareUpdater::NoError ? "Rebooted" : "Reboot failed");
    }
    bool isFirmwareCancelRequested() override { return cancel; }

    std::atomic<bool> cancel{false};

private:
    void state(FirmwareUpdateDialog::State s)
    {
        post<FirmwareUpdateDialog>(m_dialog, [s](FirmwareUpdateDialog& d) { d.setState(s); });
    }
    void status(std::string const& ip, char const* text)
    {
        post<FirmwareUpdateDialog>(m_dialog, [ip = QString::fromStdString(ip), text = QString::fromLatin1(text)](
                                                 FirmwareUpdateDialog& d) { d.setUnitStatus(ip, text); });
    }
    QPointer<FirmwareUpdateDialog> m_dialog;
    QObject m_context; // ends the connection with the bridge
};

// Returns one table column as texts, top row first. A cell without an item reads as an empty
// string, so the list still has one entry per row.
QStringList column(QTableWidget* table, int c)
{
    QStringList out;
    for (int r = 0; r < table->rowCount(); ++r)
        out << (table->item(r, c) ? table->item(r, c)->text() : QString());
    return out;
}

class ProgressDialogsFleetTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, before any transfer, and must return 0.
    static void SetUpTestSuite() { ASSERT_EQ(CurlHelper::globalInit(), 0); }
    void SetUp() override
    {
        loadObjectList();
        // mkdtemp replaces the six X's with a unique suffix and creates the directory. It writes
        // into its argument, so the template has to be a writable array.
        char tmpl[] = "/tmp/tq-dialogs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        scratch = tmpl;
    }
    void TearDown() override
    {
        // The scanner side was built from *fleet, so it is ended before the fleet.
        side.reset();
        fleet.reset();
        std::error_code ec;
        // The error_code overload reports failures instead of throwing, so a directory that cannot
        // be removed does not abort TearDown.
        fs::remove_all(scratch, ec);
    }
    void start(char const* json)
    {
        fleet = std::make_unique<tqtest::Fleet>(tqtest::FleetOptions::json(json));
        ASSERT_TRUE(fleet->ok()) << fleet->error();
        // The dialogs run only after the scanner side has been entered successfully.
        side = std::make_unique<tqtest::Fleet::ScannerSide>(*fleet);
        ASSERT_TRUE(side->entered());
    }
    // Runs the event loop until the dialog has left its working states (the end box answered).
    template <typename Dialog>
    bool waitEnded(Dialog& dialog, MessageBoxAnswerer& boxes)
    {
        // Waits up to 60 seconds. In the step table of ProgressDialogsTest, the end states are 3
        // (complete), 5 (canceled) and 6 (failed). Entering one of them shows a box, so the wait
        // also needs at least one answered box. Without that second check, the wait could return
        // while the end box was still open.
        return waitUntil(
            [&] {
                int const s = dialog.state();
                return (s == 3 || s == 5 || s == 6) && !boxes.boxes().empty();
            },
            60000);
    }

    std::unique_ptr<tqtest::Fleet> fleet;
    std::unique_ptr<tqtest::Fleet::ScannerSide> side;
    fs::path scratch;
    // Parent of each test's dialog. The dialogs are locals of the test body, so they are destroyed
    // before the fixture.
    QWidget owner;
};

TEST_F(ProgressDialogsFleetTest, LogRetrievalShowsEachUnitAndEndsComplete)
{
    // Two units, each holding one log file, so each unit ends with its own row set to "Done".
    start(R"({"units": [
        {"mac": "02:54:51:00:00:01", "ip": "10.77.0.10", "files": {"tree": {"A:/log/system.log": "one"}}},
        {"mac": "02:54:51:00:00:02", "ip": "10.77.0.11", "files": {"tree": {"A:/log/system.log": "two"}}}]})");
    LogRetrievalDialog dialog(&owner);
    MessageBoxAnswerer boxes;
    {
        // The bridge and the retriever live in this block only. Everything they posted is handled
        // by the processEvents call after the block, because the posted lambdas hold the dialog,
        // not the bridge.
        LogBridge bridge(&dialog);
        LogRetriever retriever(&bridge);
        // The rows are made here, in this order, with their types. The retriever's reports then
        // only change the Status column.
        dialog.clearUnits();
        for (char const* ip : {"10.77.0.10", "10.77.0.11"})
            dialog.setUnitType(ip, "VS-9");
        dialog.open();
        // Reports arrive as posted calls, so the dialog shows them only while waitEnded runs the
        // event loop.
        retriever.retrieveLogs({{"10.77.0.10", tq::varn::VS9}, {"10.77.0.11", tq::varn::VS9}}, scratch.string());
        ASSERT_TRUE(waitEnded(dialog, boxes));
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog.state(), LogRetrievalDialog::Complete);
    EXPECT_EQ(boxes.texts(), QStringList{"Logs retrieval complete"});
    auto* table = dialog.findChild<QTableWidget*>("deviceListTableWidget");
    EXPECT_EQ(column(table, 1), QStringList({"10.77.0.10", "10.77.0.11"}));
    EXPECT_EQ(column(table, 0), QStringList({"VS-9", "VS-9"}));
    EXPECT_EQ(column(table, 2), QStringList({"Done", "Done"}));
    // A successful run leaves a .zip archive in the directory that was given to retrieveLogs.
    bool archive = false;
    for (auto const& e : fs::directory_iterator(scratch))
        archive = archive || e.path().extension() == ".zip";
    EXPECT_TRUE(archive);

    // Close hides the dialog and, for the log dialog, reports a cancel.
    QSignalSpy canceled(&dialog, &LogRetrievalDialog::canceled);
    // After the run the button reads Close. For the log dialog, clicking it also emits canceled;
    // the bridge is gone by now, so the signal reaches only the spy.
    dialog.findChild<QPushButton*>("button")->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(canceled.count(), 1);
}

TEST_F(ProgressDialogsFleetTest, CancelDuringLogRetrievalEndsTheRunCanceled)
{
    // Twenty throttled files: the run takes many seconds unless it is canceled.
    std::string tree;
    // Builds twenty entries, for the letters 'a' to 't', such as "A:/log/a.log": "aaaa…" with 4000
    // copies of the letter. Only the first entry has no leading comma.
    for (char c = 'a'; c <= 't'; ++c)
        tree += std::string(tree.empty() ? "" : ", ") + "\"A:/log/" + c + ".log\": \"" + std::string(4000, c) + "\"";
    std::string const json = R"({"units": [{"mac": "02:54:51:00:00:01", "ip": "10.77.0.10",
        "files": {"rate": 4000, "tree": {)" +
                             tree + "}}}]}";
    start(json.c_str());
    LogRetrievalDialog dialog(&owner);
    MessageBoxAnswerer boxes;
    {
        LogBridge bridge(&dialog);
        LogRetriever retriever(&bridge);
        dialog.open();
        retriever.retrieveLogs({{"10.77.0.10", tq::varn::VS9}}, scratch.string());
        auto* table = dialog.findChild<QTableWidget*>("deviceListTableWidget");
        // Waits until the unit's start report has been posted and handled, so the cancel comes in
        // the middle of the download.
        ASSERT_TRUE(waitUntil([&] { return column(table, 2) == QStringList{"Downloading"}; }, 30000));
        // Clicking Cancel sets Canceling and emits canceled within the click itself. The bridge's
        // flag is therefore already set on the next lines, before any event loop has run.
        dialog.findChild<QPushButton*>("button")->click();
        EXPECT_EQ(dialog.state(), LogRetrievalDialog::Canceling);
        EXPECT_TRUE(bridge.cancel);
        ASSERT_TRUE(waitEnded(dialog, boxes));
    }
    // The retriever sees the flag, reports Canceled, and the dialog ends in Canceled with its
    // "canceled" box.
    EXPECT_EQ(dialog.state(), LogRetrievalDialog::Canceled);
    EXPECT_EQ(boxes.texts(), QStringList{"Logs retrieval canceled"});
    EXPECT_EQ(dialog.findChild<QPushButton*>("button")->text(), "Close");
}

TEST_F(ProgressDialogsFleetTest, FirmwareUpdateShowsUploadAndRebootOfEachUnit)
{
    start(R"({"defaults": {"reboot_time": 0.3}, "units": [
        {"mac": "02:54:51:00:00:01", "ip": "10.77.0.10"},
        {"mac": "02:54:51:00:00:02", "ip": "10.77.0.11"}]})");
    // The package is a fixed 16-byte head, then the model name padded with NUL bytes to 32 bytes,
    // then 50000 filler bytes.
    std::string package = "PKGHEAD!INFO....";
    std::string model = "VS-9";
    // "VS-9" is four characters, so 28 NUL bytes follow it.
    model.resize(32, '\0');
    package += model + std::string(50000, 'x');
    fs::path const packagePath = scratch / "fw.pkg";
    // The file is written in binary mode, so the NUL bytes go out unchanged. The temporary stream
    // is closed at the end of the statement, before the updater reads the file.
    std::ofstream(packagePath, std::ios::binary) << package;

    FirmwareUpdateDialog dialog(&owner);
    MessageBoxAnswerer boxes;
    QSignalSpy canceled(&dialog, &FirmwareUpdateDialog::canceled);
    {
        FirmwareBridge bridge(&dialog);
        FirmwareUpdater updater(&bridge);
        for (char const* ip : {"10.77.0.10", "10.77.0.11"})
            dialog.setUnitType(ip, "VS-9");
        dialog.open();
        updater.updateFirmware({{"10.77.0.10", tq::varn::VS9}, {"10.77.0.11", tq::varn::VS9}}, packagePath.string());
        ASSERT_TRUE(waitEnded(dialog, boxes));
        // The updater is shut down while the bridge it reports to still exists.
        updater.shutdown();
    }
    EXPECT_EQ(dialog.state(), FirmwareUpdateDialog::Complete);
    EXPECT_EQ(boxes.texts(), QStringList{"Firmware update complete"});
    auto* table = dialog.findChild<QTableWidget*>("deviceListTableWidget");
    EXPECT_EQ(column(table, 1), QStringList({"10.77.0.10", "10.77.0.11"}));
    // Each unit ends on "Rebooted", the last of its three reports.
    EXPECT_EQ(column(table, 2), QStringList({"Rebooted", "Rebooted"}));
    for (char const* mac : {"02:54:51:00:00:01", "02:54:51:00:00:02"}) {
        // The uploaded file must match the built package byte for byte on every unit.
        std::ifstream in(fs::path(fleet->unitRoot(mac)) / "A:/update/tqupdate.pkg", std::ios::binary);
        std::string const uploaded((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(uploaded, package) << mac;
    }
    // Close after the run only hides the firmware dialog.
    dialog.findChild<QPushButton*>("button")->click();
    EXPECT_FALSE(dialog.isVisible());
    // A count of 0 also shows that nothing reported a cancel during the run.
    EXPECT_EQ(canceled.count(), 0);
}

} // namespace
