// The firmware update and log retrieval front end of the main widget without units: the
// workers' reports driven on the GUI thread (where the posting rule runs them at once) and
// from other threads, the texts they show, the end-of-update boxes, the incompatible-units
// question and its release at destruction, and the transfer library's failed initialisation.
#include "TransferTesting.h"

#include "QtTestApp.h"
#include "varn_models/DeviceType.h"
#include "winadapters/Fake.h"

#include <gtest/gtest.h>

#include <QDir>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

namespace fake = tq::winadapters::fake;
namespace w = tq::winadapters;
using namespace std::chrono_literals;
using E = FirmwareUpdater::Error;
using L = LogRetriever::Error;

namespace {

class MainWidgetTransfers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mwtest::kSettingsFolder);
        tq::testsupport::testApplication();
        mwtest::clearSettings();
        // One adapter that does not exist here: the discovery fails to start (its box is
        // answered by the driver) and no unit is ever listed.
        fake::setWmiObjects({fake::netAdapter(L"{T}", 6, L"001122334409", L"transfers")});
        fake::setAddressList({fake::addressEntry("{T}", w::IF_TYPE_ETHERNET_CSMACD, {{(10u << 24) | 1u, 24}})});
        driver = std::make_unique<mwtest::ModalDriver>();
        widget = std::make_unique<MainWidget>();
        ASSERT_TRUE(mwtest::waitFor([&] { return impl().deviceModel != nullptr; }));
        // The launcher of this platform reports the service running at once; the raw sender
        // for the missing adapter then fails with a box of its own. Both are over before a test.
        ASSERT_TRUE(mwtest::waitFor([&] { return impl().packetCaptureReady.load(); }));
        mwtest::drainQueued();
        driver->boxes.clear();
    }
    void TearDown() override
    {
        widget.reset();
        driver.reset();
        fake::reset();
    }

    MainWidget::Impl& impl() { return MainWidgetTestAccess::impl(*widget); }

    std::unique_ptr<mwtest::ModalDriver> driver;
    std::unique_ptr<MainWidget> widget;
};

TEST_F(MainWidgetTransfers, EveryReportShowsItsUnitText)
{
    struct Case {
        char const* what;
        std::function<void(MainWidget::Impl&, std::string const&)> report;
        bool logDialog;
        char const* text;
    };
    auto upload = [](int e) {
        return [e](MainWidget::Impl& i, std::string const& ip) { i.onUnitUploadFinished(ip, E(e)); };
    };
    auto reboot = [](int e) {
        return [e](MainWidget::Impl& i, std::string const& ip) { i.onUnitRebootFinished(ip, E(e)); };
    };
    auto download = [](int e) {
        return [e](MainWidget::Impl& i, std::string const& ip) { i.onUnitDownloadFinished(ip, L(e)); };
    };
    std::vector<Case> const cases{
        {"upload started", [](auto& i, auto const& ip) { i.onUnitUploadStarted(ip); }, false, "Firmware upload 0%"},
        {"progress 37", [](auto& i, auto const& ip) { i.onUnitUploadProgress(ip, 37); }, false, "Firmware upload 37%"},
        {"progress 100", [](auto& i, auto const& ip) { i.onUnitUploadProgress(ip, 100); }, false,
         "Firmware upload 100%"},
        {"installing", [](auto& i, auto const& ip) { i.onUnitInstalling(ip); }, false, "Installing package..."},
        {"upload NoError", upload(0), false, "Waiting for reboot..."},
        {"upload NoMoreResource", upload(1), false, "Failed: no more resource"},
        {"upload Canceled", upload(2), false, "Canceled"},
        {"upload FileOpeningError", upload(3), false, "Failed: file opening error"},
        {"upload ExtractionError", upload(4), false, "Failed: extraction error"},
        {"upload NoCompatibleFirmware", upload(5), false, "Failed"},
        {"upload WrongFile", upload(6), false, "Failed: wrong file"},
        {"upload PrepareTimedOut", upload(7), false, "Failed: firmware upload timed out"},
        {"upload UploadTimedOut", upload(8), false, "Failed: firmware upload timed out"},
        {"upload AccessDenied", upload(9), false, "Failed: access denied"},
        {"upload InternalError", upload(10), false, "Failed: internal error"},
        {"upload ConnectionFailed", upload(11), false, "Failed: connection failed"},
        {"upload InstallationTimedOut", upload(12), false, "Failed: package installation timed out"},
        {"upload InstallationFailed", upload(13), false, "Failed: package installation failed"},
        {"upload CommandError", upload(14), false, "Failed"},
        {"upload unknown", upload(99), false, "Failed"},
        {"reboot NoError", reboot(0), false, "Complete"},
        {"reboot ConnectionFailed", reboot(11), false, "Failed"},
        {"reboot CommandError", reboot(14), false, "Failed: command error"},
        {"reboot unknown", reboot(-1), false, "Failed"},
        {"download started", [](auto& i, auto const& ip) { i.onUnitDownloadStarted(ip); }, true, "Downloading..."},
        {"download NoError", download(0), true, "Complete"},
        {"download NoMoreResource", download(1), true, "Failed: no more resource"},
        {"download Canceled", download(2), true, "Canceled"},
        {"download TimedOut", download(3), true, "Failed: timed out"},
        {"download InternalError", download(4), true, "Failed: internal error"},
        {"download unknown", download(42), true, "Failed"},
    };
    mwtest::ProgressWidgets const firmware(impl().firmwareUpdateDialog);
    mwtest::ProgressWidgets const logs(impl().logRetrievalDialog);
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // A unit of its own per case: the text is the one that case wrote.
        std::string const ip = "10.0.0." + std::to_string(++n);
        c.report(impl(), ip); // on the GUI thread the step runs at once
        mwtest::ProgressWidgets const& dialog = c.logDialog ? logs : firmware;
        EXPECT_EQ(dialog.statusOf(QString::fromStdString(ip)), c.text);
    }
    EXPECT_TRUE(driver->boxes.isEmpty()) << driver->boxes.join(" | ").toStdString();
}

TEST_F(MainWidgetTransfers, UploadProgressNeverQueuesUpBehindTheUploads)
{
    // Four upload threads report every percentage while the GUI thread is busy: one step is
    // queued for all of them, and it shows each unit's newest percentage.
    mwtest::StatusHistory history(mwtest::ProgressWidgets(impl().firmwareUpdateDialog).table);
    MainWidget::Impl* const target = &impl();
    std::vector<std::thread> uploads;
    for (int unit = 1; unit <= 4; ++unit) {
        uploads.emplace_back([target, unit] {
            std::string const ip = "10.0.1." + std::to_string(unit);
            for (int percent = 0; percent <= 100; ++percent)
                target->onUnitUploadProgress(ip, percent);
        });
    }
    for (std::thread& t : uploads)
        t.join();
    mwtest::drainQueued();
    ASSERT_EQ(history.byUnit.size(), 4u);
    for (auto const& [ip, texts] : history.byUnit)
        EXPECT_EQ(texts, QStringList{"Firmware upload 100%"}) << ip.toStdString();
}

TEST_F(MainWidgetTransfers, EndOfAnUpdateTellsTheUser)
{
    struct Case {
        E error;
        bool dialogVisible;
        char const* box;
        FirmwareUpdateDialog::State state;
    };
    Case const cases[] = {
        // The dialog shows the run: its state and its own box.
        {E::NoError, true, "Firmware update complete", FirmwareUpdateDialog::Complete},
        {E::Canceled, true, "Firmware update canceled", FirmwareUpdateDialog::Canceled},
        {E::InternalError, true, "Firmware update failed", FirmwareUpdateDialog::Failed},
        // Never opened (the run ended before its uploads) or closed by the user.
        {E::FileOpeningError, false, "Firmware update aborted: Could not open file", FirmwareUpdateDialog::Uploading},
        {E::NoCompatibleFirmware, false, "Firmware update aborted: No compatible firmware found",
         FirmwareUpdateDialog::Uploading},
        {E::WrongFile, false, "Firmware update aborted: Wrong file", FirmwareUpdateDialog::Uploading},
        {E::Canceled, false, "Firmware update aborted", FirmwareUpdateDialog::Uploading},
        {E::InternalError, false, "Firmware update aborted", FirmwareUpdateDialog::Uploading},
        // A run that went on to its end while the dialog was closed did not abort.
        {E::NoError, false, "Firmware update complete", FirmwareUpdateDialog::Complete},
    };
    FirmwareUpdateDialog* dialog = impl().firmwareUpdateDialog;
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.error) + (c.dialogVisible ? " visible" : " hidden"));
        dialog->setState(FirmwareUpdateDialog::Uploading);
        if (c.dialogVisible)
            dialog->open();
        else
            dialog->hide();
        driver->boxes.clear();
        impl().onFinished(c.error);
        ASSERT_TRUE(driver->waitForBoxes(1));
        mwtest::drainQueued();
        EXPECT_EQ(driver->boxes.filter(QStringLiteral("Firmware update")), QStringList{c.box});
        EXPECT_EQ(dialog->state(), c.state);
        dialog->hide();
    }
}

TEST_F(MainWidgetTransfers, IncompatibleUnitsQuestionFromTheWorkerThread)
{
    // The widget's unit list and dialog rows of a run of three units, two of them without
    // firmware in the package.
    auto prepare = [&] {
        impl().firmwareUnits = {{"10.0.0.1", "VS-9"}, {"10.0.0.2", "VL-6"}, {"10.0.0.3", "VA-4"}};
        impl().firmwareUpdateDialog->clearUnits();
        for (auto it = impl().firmwareUnits.cbegin(); it != impl().firmwareUnits.cend(); ++it)
            impl().firmwareUpdateDialog->setUnitType(it.key(), it.value());
        impl().firmwareCancelRequested = false;
    };
    auto ask = [&] {
        return std::async(std::launch::async, [&] {
            impl().onIncompatibleUnits({tq::varn::VA4, tq::varn::VL6}, {"10.0.0.2", "10.0.0.3"});
        });
    };
    QString const question = "The selected file does not contain any firmware package compatible with VL-6, "
                             "VA-4. Those units will not be updated.";
    mwtest::ProgressWidgets const rows(impl().firmwareUpdateDialog);

    {
        SCOPED_TRACE("Ok");
        prepare();
        driver->answer = [](QString const&) { return QMessageBox::Ok; };
        auto asked = ask();
        ASSERT_TRUE(mwtest::waitFor([&] { return asked.wait_for(0s) == std::future_status::ready; }));
        EXPECT_EQ(driver->boxes, QStringList{question});
        EXPECT_FALSE(impl().isFirmwareCancelRequested());
        EXPECT_EQ(impl().firmwareUnits.keys(), QStringList{"10.0.0.1"});
        ASSERT_EQ(rows.rows().size(), 1u);
        EXPECT_EQ(rows.rows().begin()->first, "10.0.0.1");
    }
    {
        SCOPED_TRACE("Cancel");
        prepare();
        driver->boxes.clear();
        driver->answer = [](QString const&) { return QMessageBox::Cancel; };
        auto asked = ask();
        ASSERT_TRUE(mwtest::waitFor([&] { return asked.wait_for(0s) == std::future_status::ready; }));
        EXPECT_EQ(driver->boxes, QStringList{question});
        EXPECT_TRUE(impl().isFirmwareCancelRequested());
        EXPECT_EQ(impl().firmwareUnits.size(), 3);
        EXPECT_EQ(rows.rows().size(), 3u);
    }
}

// A ".fwpkg" file with firmware for VS-9 only, in a folder of its own.
class VS9OnlyPackage {
public:
    VS9OnlyPackage()
    {
        char pattern[] = "/tmp/tq-transfers-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            return;
        folder = pattern;
        path = folder + "/fw.fwpkg";
        std::string package = "TQ-FWPKG-HEADER!recordhdVS-9";
        package += std::string(4, '\0') + "....PKG" + std::string(1, '\0') + "...." + std::string("\0\0\0\x01x", 5);
        if (FILE* out = std::fopen(path.c_str(), "wb")) {
            std::fwrite(package.data(), 1, package.size(), out);
            std::fclose(out);
        }
    }
    ~VS9OnlyPackage()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    std::string folder, path;
};

// Real runs of the updater: the package makes its worker ask about the VL-6 unit before
// anything goes to the network.
std::map<std::string, int> const kAskingUnits{{"10.0.0.1", tq::varn::VS9}, {"10.0.0.2", tq::varn::VL6}};

TEST_F(MainWidgetTransfers, DestructionReleasesAWaitingQuestion)
{
    // The event loop never runs again, so the question is never shown: destroying the widget
    // answers the waiting worker as Cancel and joins it instead of waiting for ever.
    VS9OnlyPackage const package;
    ASSERT_FALSE(package.path.empty());
    impl().firmwareUpdater->updateFirmware(kAskingUnits, package.path);
    widget.reset();
    EXPECT_TRUE(driver->boxes.isEmpty());
}

TEST_F(MainWidgetTransfers, DestructionWhileTheQuestionIsOpen)
{
    // The user's question box is open (its own event loop runs) when the widget goes: the box
    // goes with it and the worker is released and joined.
    VS9OnlyPackage const package;
    ASSERT_FALSE(package.path.empty());
    driver->answer = [](QString const&) { return QMessageBox::NoButton; };
    driver->onBox = [&](QString const&) { QTimer::singleShot(0, [&] { widget.reset(); }); };
    impl().firmwareUpdater->updateFirmware(kAskingUnits, package.path);
    ASSERT_TRUE(mwtest::waitFor([&] { return widget == nullptr; }));
    EXPECT_EQ(driver->boxes,
              QStringList{"The selected file does not contain any firmware package compatible with VL-6. Those units "
                          "will not be updated."});
}

// ---- The transfer library's initialisation ----

std::size_t g_threadsBefore = 0;

std::size_t threadCount()
{
    return static_cast<std::size_t>(
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

int failingInit()
{
    std::fprintf(stderr, "init check: %zu new threads\n", threadCount() - g_threadsBefore);
    return 1;
}

TEST(MainWidgetTransferInit, FailureEndsTheProgramBeforeAnythingStarts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            tq::testsupport::testApplication();
            tq::testsupport::ModalBoxAnswerer answerer([](tq::testsupport::ModalBox const& box) {
                std::fprintf(stderr, "box: %s\n", box.text.toUtf8().constData());
                return QStringLiteral("OK");
            });
            MainWidget::Impl::transferLibraryInit = &failingInit;
            g_threadsBefore = threadCount();
            MainWidget widget;
            std::fprintf(stderr, "constructed\n");
        },
        ::testing::ExitedWithCode(1), "init check: 0 new threads.*box: Initialization failed");
}

} // namespace
